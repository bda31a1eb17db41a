#include "Platform.h"

namespace {

// Appends one code unit while room is left for the terminating zero.
void Append(Utf16Char* field, std::size_t capacity, std::size_t& length, char16_t unit) {
  if (length + 1 < capacity) field[length++] = static_cast<Utf16Char>(unit);
}

}  // namespace

void CopyTextToField(Utf16Char* field, std::size_t capacity, const char16_t* text) {
  if (field == nullptr || capacity == 0) return;
  std::size_t length = 0;
  for (const char16_t* p = text; *p != 0 && length + 1 < capacity; ++p) Append(field, capacity, length, *p);
  field[length] = 0;
}

void FormatTextToField(Utf16Char* field, std::size_t capacity, const char16_t* format,
                       const char* argument) {
  if (field == nullptr || capacity == 0) return;
  std::size_t length = 0;
  for (const char16_t* p = format; *p != 0 && length + 1 < capacity; ++p) {
    if (p[0] == u'%' && p[1] == u's') {
      for (const char* a = argument; *a != 0; ++a)
        Append(field, capacity, length, static_cast<char16_t>(static_cast<unsigned char>(*a)));
      ++p;
    } else {
      Append(field, capacity, length, *p);
    }
  }
  field[length] = 0;
}
