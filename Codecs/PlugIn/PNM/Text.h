// Text handling inside the codec, which never allocates for it: host text
// cut into fixed fields, the path rule for surrogates and the one
// conversion of a host path into UTF-8, into a caller's buffer. The
// conversions that build strings, for the programs around the codec, are
// in HostText.h.
#pragma once

#include <cstddef>

#include "HostTypes.h"

// Copies zero-terminated text into a field of `capacity` code units: cut to
// capacity - 1 units and always zero-terminated. Capacity 0 writes nothing.
void CopyTextToField(Utf16Char* field, std::size_t capacity, const char16_t* text);

// Writes `format` with its single "%s" replaced by `argument` (ASCII text)
// into the field, cut and zero-terminated as above.
void FormatTextToField(Utf16Char* field, std::size_t capacity, const char16_t* format, const char* argument);

// True when every surrogate of zero-terminated `text` has its partner: the
// rule a host path must meet on every system.
bool HasOnlyPairedSurrogates(const Utf16Char* text) noexcept;

// The UTF-8 form of zero-terminated `text` and its terminating zero into
// `out`, which holds `capacity` bytes, for callers that must not allocate.
// Returns the form's length without the zero; `out` holds it only when that
// length is below `capacity`, so a caller can size a buffer and call again.
// kUnpairedSurrogate when a surrogate has no partner (nothing is written
// then but perhaps a prefix).
constexpr std::size_t kUnpairedSurrogate = ~std::size_t{0};
std::size_t Utf16ToUtf8(const Utf16Char* text, char* out, std::size_t capacity) noexcept;

// The code-point steps both directions of conversion share.
bool IsHighSurrogate(char32_t unit) noexcept;
bool IsLowSurrogate(char32_t unit) noexcept;
// The code point of a high surrogate followed by a low one.
char32_t CombineSurrogates(char32_t high, char32_t low) noexcept;
// The UTF-8 bytes of one code point into `bytes`; returns how many.
std::size_t EncodeUtf8(char32_t codePoint, char (&bytes)[4]) noexcept;
