// The conversions between the host's code units (wchar_t on Windows,
// char16_t elsewhere), UTF-16 and UTF-8 that build strings: for the host,
// the tests, the fuzz targets and the benchmark, never for the codec, which
// must not allocate for text (Text.h has its part).
#pragma once

#include <string>
#include <string_view>

#include "Text.h"

// A path or text as the host passes it, for the programs that build one.
using HostPath = std::basic_string<Utf16Char>;

// What the conversion does with a surrogate that has no partner: a path
// must refuse it (it names no file, and a look-alike name must not be
// opened instead); printed text may show U+FFFD in its place.
enum class UnpairedSurrogate : bool { Refuse, Replace };

// The UTF-8 form of `text` into `out`. False when `text` holds an unpaired
// surrogate that is refused, or when memory runs out; `out` is then
// unspecified. Never throws.
bool Utf16ToUtf8(std::u16string_view text, std::string& out,
                 UnpairedSurrogate unpaired = UnpairedSurrogate::Refuse) noexcept;

// The UTF-16 form of UTF-8 `text` into `out`; each ill-formed part (one
// byte, or the longest start of a sequence that could have been valid)
// becomes one U+FFFD. False only when memory runs out. Never throws.
bool Utf8ToUtf16(std::string_view text, std::u16string& out) noexcept;

// For the host and the tools, which print and pass on text: the conversions
// above as values, unpaired surrogates shown as U+FFFD. These throw
// std::bad_alloc when memory runs out, so the codec never calls them.
std::string Utf16ToUtf8(const std::u16string& text);
std::u16string Utf8ToUtf16(const std::string& text);

// ---- Host strings for the programs around the codec -------------------------
// The host, the tests, the fuzz targets and the benchmark move text between
// the host's code units (wchar_t on Windows, char16_t elsewhere), UTF-16 and
// UTF-8 (command lines, file system paths, messages) only through these.
// Like the value conversions above they throw std::bad_alloc when memory
// runs out, so the codec never calls them.

// Host text as it is passed: a path, or a field up to its zero.
using HostText = std::basic_string_view<Utf16Char>;

// The same UTF-16 code units in the host's type, and back.
HostPath HostPathOf(std::u16string_view text);
std::u16string Utf16Of(HostText text);

// UTF-8 as a host path (a malformed sequence becomes U+FFFD), and host text
// as UTF-8 (an unpaired surrogate becomes U+FFFD).
HostPath HostPathOfUtf8(std::string_view text);
std::string Utf8Of(HostText text);

// The text of a fixed field: up to its first zero, or all `capacity` units.
std::u16string FieldText(const Utf16Char* field, std::size_t capacity);
