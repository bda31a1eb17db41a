#include "HostFiles.h"

#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "HostText.h"

namespace {

namespace fs = std::filesystem;

// The system's reason for refusing to open an existing file, or empty when
// it opens. Nothing is created or truncated.
std::string OpenRefusal(const std::u16string& path, bool forWriting);

// The system's reason why no new file can be made in `folder`, where it
// can say so without making one; else empty.
std::string FolderRefusal(const std::u16string& folder);

std::string Printable(const fs::path& path) { return Utf16ToUtf8(path.u16string()); }

// A missing file, or the folder it should be in.
std::string Missing(const fs::path& file, const char* what) {
  std::error_code error;
  const fs::path folder = file.parent_path();
  if (!folder.empty() && fs::status(folder, error).type() == fs::file_type::not_found)
    return "there is no folder " + Printable(folder);
  if (!folder.empty() && !fs::is_directory(folder, error)) return Printable(folder) + " is not a folder";
  return what;
}

}  // namespace

std::string WhyUnreadable(const std::u16string& path) {
  std::error_code error;
  const fs::path file(path);
  const fs::file_type type = fs::status(file, error).type();
  switch (type) {
    case fs::file_type::not_found: return Missing(file, "there is no such file");
    case fs::file_type::directory: return "it is a folder, not a file";
    case fs::file_type::regular: return OpenRefusal(path, false);
    case fs::file_type::none: return error ? error.message() : std::string();
    default: return "it is not a regular file (a device, pipe or socket)";
  }
}

std::string WhyUnwritable(const std::u16string& path) {
  std::error_code error;
  const fs::path file(path);
  const fs::file_type type = fs::status(file, error).type();
  switch (type) {
    case fs::file_type::not_found: {
      const std::string missing = Missing(file, "");
      if (!missing.empty()) return missing;
      const fs::path folder = file.parent_path().empty() ? fs::path(u".") : file.parent_path();
      return FolderRefusal(folder.u16string());
    }
    case fs::file_type::directory: return "it is a folder, not a file";
    case fs::file_type::regular: return OpenRefusal(path, true);
    case fs::file_type::none: return error ? error.message() : std::string();
    default: return "it is not a regular file (a device, pipe or socket)";
  }
}

#if defined(_WIN32)

std::string SystemErrorText(unsigned long code) {
  wchar_t buffer[512];
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer, 512, nullptr);
  // The system's texts end in a full stop and a line end.
  while (length > 0 && (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n' || buffer[length - 1] == L' ' ||
                        buffer[length - 1] == L'.'))
    --length;
  const std::string number = "error " + std::to_string(code);
  return length == 0 ? number : Utf8Of(HostText(buffer, length)) + " (" + number + ")";
}

namespace {

std::string OpenRefusal(const std::u16string& path, bool forWriting) {
  // The attribute, which an administrator's open might pass over.
  const DWORD attributes = GetFileAttributesW(HostPathOf(path).c_str());
  if (forWriting && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
    return "the file is read-only";
  HANDLE file = CreateFileW(HostPathOf(path).c_str(), forWriting ? GENERIC_WRITE : GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return SystemErrorText(GetLastError());
  CloseHandle(file);
  return {};
}

// Windows tells whether a folder takes a new file only by making one.
std::string FolderRefusal(const std::u16string&) { return {}; }

}  // namespace

#else

std::string SystemErrorText(unsigned long code) { return std::generic_category().message(static_cast<int>(code)); }

namespace {

std::string OpenRefusal(const std::u16string& path, bool forWriting) {
  const int file =
      open(Utf16ToUtf8(path).c_str(), (forWriting ? O_WRONLY : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (file < 0) return SystemErrorText(static_cast<unsigned long>(errno));
  close(file);
  return {};
}

std::string FolderRefusal(const std::u16string& folder) {
  if (access(Utf16ToUtf8(folder).c_str(), W_OK | X_OK) == 0) return {};
  return SystemErrorText(static_cast<unsigned long>(errno));
}

}  // namespace

#endif
