#include "HostFiles.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include "HostText.h"

namespace {

// What is at a path, as far as the host's messages care; the reason when
// the system would not say.
enum class PathKind { Missing, Folder, RegularFile, OtherFile, Unknown };

PathKind KindOfPath(const std::u16string& path, std::string& reason);

// The folder part of `path` as written, without the separators that end
// it (a root keeps its own); empty for a bare name.
std::u16string ParentFolder(const std::u16string& path);

// The system's reason for refusing to open an existing file, or empty when
// it opens. Nothing is created or truncated.
std::string OpenRefusal(const std::u16string& path, bool forWriting);

// The system's reason why no new file can be made in `folder`, where it
// can say so without making one; else empty.
std::string FolderRefusal(const std::u16string& folder);

std::string Printable(const std::u16string& path) { return Utf16ToUtf8(path); }

// A missing file, or the folder it should be in.
std::string Missing(const std::u16string& file, const char* what) {
  const std::u16string folder = ParentFolder(file);
  if (folder.empty()) return what;
  std::string reason;
  const PathKind kind = KindOfPath(folder, reason);
  if (kind == PathKind::Missing) return "there is no folder " + Printable(folder);
  if (kind != PathKind::Folder) return Printable(folder) + " is not a folder";
  return what;
}

}  // namespace

std::string WhyUnreadable(const std::u16string& path) {
  if (path.empty()) return "the name is empty";
  std::string reason;
  switch (KindOfPath(path, reason)) {
    case PathKind::Missing: return Missing(path, "there is no such file");
    case PathKind::Folder: return "it is a folder, not a file";
    case PathKind::RegularFile: return OpenRefusal(path, false);
    case PathKind::Unknown: return reason;
    case PathKind::OtherFile: break;
  }
  return "it is not a regular file (a device, pipe or socket)";
}

std::string WhyUnwritable(const std::u16string& path) {
  if (path.empty()) return "the name is empty";
  std::string reason;
  switch (KindOfPath(path, reason)) {
    case PathKind::Missing: {
      const std::string missing = Missing(path, "");
      if (!missing.empty()) return missing;
      const std::u16string folder = ParentFolder(path);
      return FolderRefusal(folder.empty() ? u"." : folder);
    }
    case PathKind::Folder: return "it is a folder, not a file";
    case PathKind::RegularFile: return OpenRefusal(path, true);
    case PathKind::Unknown: return reason;
    case PathKind::OtherFile: break;
  }
  return "it is not a regular file (a device, pipe or socket)";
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

bool IsSeparator(char16_t unit) { return unit == u'\\' || unit == u'/'; }

char16_t Upper(char16_t unit) { return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 32) : unit; }

}  // namespace

std::string DeviceName(const std::u16string& path) {
  std::size_t start = path.size();
  while (start > 0 && !IsSeparator(path[start - 1]) && path[start - 1] != u':') --start;
  // The name before its first dot, less the spaces Windows drops there.
  std::size_t end = path.find(u'.', start);
  if (end == std::u16string::npos) end = path.size();
  while (end > start && path[end - 1] == u' ') --end;
  std::string name;
  for (std::size_t i = start; i < end; ++i) {
    const char16_t unit = Upper(path[i]);
    if (unit > 0x7F) return {};
    name += static_cast<char>(unit);
  }
  if (name == "NUL" || name == "CON" || name == "AUX" || name == "PRN") return name;
  const bool numbered = name.size() == 4 && (name.compare(0, 3, "COM") == 0 || name.compare(0, 3, "LPT") == 0) &&
                        name[3] >= '1' && name[3] <= '9';
  return numbered ? name : std::string();
}

namespace {

PathKind KindOfPath(const std::u16string& path, std::string& reason) {
  const DWORD attributes = GetFileAttributesW(HostPathOf(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return PathKind::Missing;
    reason = SystemErrorText(error);
    return PathKind::Unknown;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return PathKind::Folder;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return PathKind::OtherFile;
  return PathKind::RegularFile;
}

std::u16string ParentFolder(const std::u16string& path) {
  std::size_t end = path.size();
  while (end > 0 && !IsSeparator(path[end - 1]) && path[end - 1] != u':') --end;
  // A drive's own folder (C: or C:\) and a root stay as they are.
  const std::size_t root = path.size() >= 2 && path[1] == u':' ? 2 : 0;
  while (end > root + 1 && IsSeparator(path[end - 1])) --end;
  return path.substr(0, end);
}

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

std::string SystemErrorText(unsigned long code) { return std::strerror(static_cast<int>(code)); }

// Every name is a file's name here.
std::string DeviceName(const std::u16string&) { return {}; }

namespace {

PathKind KindOfPath(const std::u16string& path, std::string& reason) {
  struct stat status {};
  if (stat(Utf16ToUtf8(path).c_str(), &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return PathKind::Missing;
    reason = SystemErrorText(static_cast<unsigned long>(errno));
    return PathKind::Unknown;
  }
  if (S_ISDIR(status.st_mode)) return PathKind::Folder;
  return S_ISREG(status.st_mode) ? PathKind::RegularFile : PathKind::OtherFile;
}

std::u16string ParentFolder(const std::u16string& path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] != u'/') --end;
  while (end > 1 && path[end - 1] == u'/') --end;
  return path.substr(0, end);
}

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
