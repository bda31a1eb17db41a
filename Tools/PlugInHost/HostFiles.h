// Why the host or a module could not use a file, in the user's words. A
// result code says only which step failed (103: the file did not open), so
// the host looks at the path itself to say why: missing, a folder, or the
// system's own reason. With ModuleLoader, the host's platform-specific part.
#pragma once

#include <string>

// Why the file at `path` cannot be opened for reading, or empty when the
// host sees nothing wrong with it.
std::string WhyUnreadable(const std::u16string& path);

// Why no file can be written at `path` (a missing folder, a folder in its
// place, a read-only file, the folder's permissions where the system says
// so without a file being made), or empty when the host cannot tell.
std::string WhyUnwritable(const std::u16string& path);

// The name Windows keeps for a device (NUL, CON, AUX, PRN, COM1 to COM9,
// LPT1 to LPT9) that the file name of `path` is, in capitals, in any case
// and with any extension; empty for a file's name, and on other systems,
// where these are names like any other.
std::string DeviceName(const std::u16string& path);

// The system's words for an error code (GetLastError on Windows, errno
// elsewhere), with the number on Windows, where users look it up.
std::string SystemErrorText(unsigned long code);
