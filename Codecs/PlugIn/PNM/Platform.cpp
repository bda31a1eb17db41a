#include "Platform.h"

#if defined(_WIN32)

#include <share.h>
#include <stdio.h>

std::FILE* OpenFileForReading(const Utf16Char* path) {
  if (path == nullptr || path[0] == 0) return nullptr;
  // The C runtime refuses a directory here, as the codec expects.
  return _wfsopen(path, L"rb", _SH_DENYNO);
}

std::FILE* OpenFileForWriting(const Utf16Char* path) {
  if (path == nullptr || path[0] == 0) return nullptr;
  return _wfsopen(path, L"wb", _SH_DENYNO);
}

bool RemoveFile(const Utf16Char* path) { return path != nullptr && _wremove(path) == 0; }

#else

#include <stdio.h>
#include <sys/stat.h>

#include <string>

namespace {

bool IsHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

void AppendUtf8(std::string& out, char32_t codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

// Strict conversion: an unpaired surrogate has no UTF-8 form, so the path
// names no file and the open fails rather than opening a look-alike name.
bool Utf16PathToUtf8(const Utf16Char* path, std::string& out) {
  if (path == nullptr || path[0] == 0) return false;
  for (const Utf16Char* p = path; *p != 0; ++p) {
    char32_t unit = static_cast<char32_t>(*p);
    if (IsLowSurrogate(unit)) return false;
    if (IsHighSurrogate(unit)) {
      char32_t next = static_cast<char32_t>(p[1]);
      if (!IsLowSurrogate(next)) return false;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
      ++p;
    }
    AppendUtf8(out, unit);
  }
  return true;
}

}  // namespace

std::FILE* OpenFileForReading(const Utf16Char* path) {
  std::string name;
  if (!Utf16PathToUtf8(path, name)) return nullptr;
  std::FILE* stream = std::fopen(name.c_str(), "rb");
  if (stream == nullptr) return nullptr;
  // POSIX opens a directory for reading; Windows does not, and the host must
  // see the same "cannot open" on both.
  struct stat status {};
  if (fstat(fileno(stream), &status) != 0 || S_ISDIR(status.st_mode)) {
    std::fclose(stream);
    return nullptr;
  }
  return stream;
}

std::FILE* OpenFileForWriting(const Utf16Char* path) {
  std::string name;
  if (!Utf16PathToUtf8(path, name)) return nullptr;
  return std::fopen(name.c_str(), "wb");
}

bool RemoveFile(const Utf16Char* path) {
  std::string name;
  return Utf16PathToUtf8(path, name) && std::remove(name.c_str()) == 0;
}

#endif
