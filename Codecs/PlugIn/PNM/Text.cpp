// Host text into fixed fields and a host path into UTF-8, without allocating.
#include "Text.h"

namespace {

// Appends one code unit while room is left for the terminating zero.
void Append(Utf16Char* field, std::size_t capacity, std::size_t& length, char16_t unit) {
  // A unit that finds no room is dropped without a signal, and length stops at capacity - 1, so
  // callers can write field[length] = 0 afterwards without a check.
  if (length + 1 < capacity) field[length++] = static_cast<Utf16Char>(unit);
}

}  // namespace

bool IsHighSurrogate(char32_t unit) noexcept { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char32_t unit) noexcept { return unit >= 0xDC00 && unit <= 0xDFFF; }

char32_t CombineSurrogates(char32_t high, char32_t low) noexcept {
  // Each half carries ten bits. For 0xD83D and 0xDE00 this gives 0x10000 + (0x3D << 10) + 0x200 =
  // 0x1F600. Both arguments must already be known as surrogates, since the subtractions would wrap
  // for smaller values.
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// Surrogates are not rejected here and would come out as three bytes, so Utf16ToUtf8 sorts them
// out first. As an example of the split, U+20AC takes the three-byte branch and becomes E2 82 AC.
std::size_t EncodeUtf8(char32_t codePoint, char (&bytes)[4]) noexcept {
  if (codePoint < 0x80) {
    bytes[0] = static_cast<char>(codePoint);
    return 1;
  }
  if (codePoint < 0x800) {
    bytes[0] = static_cast<char>(0xC0 | (codePoint >> 6));
    bytes[1] = static_cast<char>(0x80 | (codePoint & 0x3F));
    return 2;
  }
  if (codePoint < 0x10000) {
    bytes[0] = static_cast<char>(0xE0 | (codePoint >> 12));
    bytes[1] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (codePoint & 0x3F));
    return 3;
  }
  bytes[0] = static_cast<char>(0xF0 | (codePoint >> 18));
  bytes[1] = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
  bytes[2] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
  bytes[3] = static_cast<char>(0x80 | (codePoint & 0x3F));
  return 4;
}

void CopyTextToField(Utf16Char* field, std::size_t capacity, const char16_t* text) {
  if (field == nullptr || capacity == 0) return;
  std::size_t length = 0;
  for (const char16_t* p = text; *p != 0 && length + 1 < capacity; ++p) Append(field, capacity, length, *p);
  field[length] = 0;
}

void FormatTextToField(Utf16Char* field, std::size_t capacity, const char16_t* format, const char* argument) {
  if (field == nullptr || capacity == 0) return;
  std::size_t length = 0;
  for (const char16_t* p = format; *p != 0 && length + 1 < capacity; ++p) {
    // Reading p[1] stays inside the string: *p is not zero, so p[1] is at worst the terminating
    // zero.
    if (p[0] == u'%' && p[1] == u's') {
      // The detour through unsigned char keeps a byte above 0x7F from being sign-extended where
      // char is signed. An argument longer than the field runs to its end, with Append dropping
      // the excess.
      for (const char* a = argument; *a != 0; ++a)
        Append(field, capacity, length, static_cast<char16_t>(static_cast<unsigned char>(*a)));
      ++p;
    } else {
      Append(field, capacity, length, *p);
    }
  }
  field[length] = 0;
}

bool HasOnlyPairedSurrogates(const Utf16Char* text) noexcept {
  for (const Utf16Char* p = text; *p != 0; ++p) {
    if (IsLowSurrogate(static_cast<char32_t>(*p))) return false;
    if (IsHighSurrogate(static_cast<char32_t>(*p))) {
      // A high surrogate at the very end is refused here too, because the terminating zero is not
      // a low surrogate.
      if (!IsLowSurrogate(static_cast<char32_t>(p[1]))) return false;
      // Steps over the low half, which the first test of the next round would otherwise refuse.
      ++p;
    }
  }
  return true;
}

std::size_t Utf16ToUtf8(const Utf16Char* text, char* out, std::size_t capacity) noexcept {
  std::size_t length = 0;
  for (const Utf16Char* p = text; *p != 0; ++p) {
    auto unit = static_cast<char32_t>(*p);
    if (IsHighSurrogate(unit) && IsLowSurrogate(static_cast<char32_t>(p[1]))) {
      unit = CombineSurrogates(unit, static_cast<char32_t>(p[1]));
      ++p;
    } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      return kUnpairedSurrogate;
    }
    char bytes[4];
    const std::size_t count = EncodeUtf8(unit, bytes);
    // length keeps counting after the buffer is full, which is how the caller learns the size
    // needed: two U+20AC with capacity 4 store four bytes and return 6, with no terminating zero.
    for (std::size_t i = 0; i < count; ++i, ++length)
      if (length < capacity) out[length] = bytes[i];
  }
  if (length < capacity) out[length] = 0;
  return length;
}
