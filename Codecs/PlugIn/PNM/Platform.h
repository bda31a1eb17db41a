// The one place where Windows and POSIX differ: the export attribute, the
// code-unit type of host paths and opening files by UTF-16 path. The codec
// itself is written once against these few names.
#pragma once

#include <cstddef>
#include <cstdio>

#if defined(_WIN32)
// Exports come from the module-definition file; nothing to mark here.
#define PNM_EXPORT
// Host paths and text buffers: the host passes wchar_t strings on Windows.
using Utf16Char = wchar_t;
#else
#define PNM_EXPORT __attribute__((visibility("default")))
using Utf16Char = char16_t;
#endif

static_assert(sizeof(Utf16Char) == 2, "host text is made of 16-bit code units");

// Opens a file by a zero-terminated UTF-16 path in binary mode with sharing
// allowed. Returns null on any failure: a null or empty path, a path that is
// not valid UTF-16 (an unpaired surrogate), a directory, or a refusal by the
// system.
std::FILE* OpenFileForReading(const Utf16Char* path);
// Creates or truncates the file.
std::FILE* OpenFileForWriting(const Utf16Char* path);
// Deletes the file; true when it is gone.
bool RemoveFile(const Utf16Char* path);

// Copies zero-terminated text into a field of `capacity` code units: cut to
// capacity - 1 units and always zero-terminated. Capacity 0 writes nothing.
void CopyTextToField(Utf16Char* field, std::size_t capacity, const char16_t* text);

// Writes `format` with its single "%s" replaced by `argument` (ASCII text)
// into the field, cut and zero-terminated as above.
void FormatTextToField(Utf16Char* field, std::size_t capacity, const char16_t* format,
                       const char* argument);
