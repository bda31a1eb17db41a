// The host's string conversions between UTF-16 and UTF-8, on the module's rules.
#include "HostText.h"

#include <new>

namespace {

void AppendUtf8(std::string& out, char32_t codePoint) {
  char bytes[4];
  out.append(bytes, EncodeUtf8(codePoint, bytes));
}

void AppendUtf16(std::u16string& out, char32_t codePoint) {
  if (codePoint >= 0x10000) {
    codePoint -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (codePoint >> 10));
    out += static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF));
  } else {
    out += static_cast<char16_t>(codePoint);
  }
}

// The code point of the UTF-8 sequence at text[i] and its length. An
// ill-formed sequence gives one U+FFFD for its longest start that could
// still have been valid (at least one byte), as the Unicode Standard
// recommends: a byte that cannot continue it is never swallowed, and no
// overlong form, surrogate or value above U+10FFFF is decoded.
char32_t DecodeUtf8(std::string_view text, std::size_t i, std::size_t& length) {
  const auto lead = static_cast<unsigned char>(text[i]);
  length = 1;
  if (lead < 0x80) return lead;
  std::size_t continuations = 0;
  char32_t codePoint = 0;
  // The range the first continuation byte must lie in; the others take any.
  unsigned char lowest = 0x80;
  unsigned char highest = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
    codePoint = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuations = 2;
    codePoint = lead & 0x0Fu;
    if (lead == 0xE0) lowest = 0xA0;   // overlong below U+0800
    if (lead == 0xED) highest = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuations = 3;
    codePoint = lead & 0x07u;
    if (lead == 0xF0) lowest = 0x90;   // overlong below U+10000
    if (lead == 0xF4) highest = 0x8F;  // above U+10FFFF
  } else {
    return 0xFFFD;
  }
  for (std::size_t k = 1; k <= continuations; ++k) {
    if (i + k >= text.size()) return 0xFFFD;
    const auto next = static_cast<unsigned char>(text[i + k]);
    if (next < lowest || next > highest) return 0xFFFD;
    lowest = 0x80;
    highest = 0xBF;
    codePoint = (codePoint << 6) | (next & 0x3Fu);
    length = k + 1;
  }
  return codePoint;
}

}  // namespace

bool Utf16ToUtf8(std::u16string_view text, std::string& out, UnpairedSurrogate unpaired) noexcept {
  try {
    out.clear();
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      char32_t unit = text[i];
      if (IsHighSurrogate(unit) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
        unit = CombineSurrogates(unit, text[i + 1]);
        ++i;
      } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
        if (unpaired == UnpairedSurrogate::Refuse) return false;
        unit = 0xFFFD;
      }
      AppendUtf8(out, unit);
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool Utf8ToUtf16(std::string_view text, std::u16string& out) noexcept {
  try {
    out.clear();
    out.reserve(text.size());
    std::size_t length = 1;
    for (std::size_t i = 0; i < text.size(); i += length) AppendUtf16(out, DecodeUtf8(text, i, length));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

std::string Utf16ToUtf8(const std::u16string& text) {
  std::string out;
  if (!Utf16ToUtf8(text, out, UnpairedSurrogate::Replace)) throw std::bad_alloc();
  return out;
}

std::u16string Utf8ToUtf16(const std::string& text) {
  std::u16string out;
  if (!Utf8ToUtf16(text, out)) throw std::bad_alloc();
  return out;
}

HostPath HostPathOf(std::u16string_view text) { return HostPath(text.begin(), text.end()); }

std::u16string Utf16Of(HostText text) { return std::u16string(text.begin(), text.end()); }

HostPath HostPathOfUtf8(std::string_view text) {
  std::u16string units;
  if (!Utf8ToUtf16(text, units)) throw std::bad_alloc();
  return HostPathOf(units);
}

std::string Utf8Of(HostText text) {
  std::string out;
  if (!Utf16ToUtf8(Utf16Of(text), out, UnpairedSurrogate::Replace)) throw std::bad_alloc();
  return out;
}

std::u16string FieldText(const Utf16Char* field, std::size_t capacity) {
  std::size_t length = 0;
  while (length < capacity && field[length] != 0) ++length;
  return Utf16Of(HostText(field, length));
}
