// Paths that name something other than a regular file: FIFOs, terminals,
// sockets and devices natively; the reserved device names and named pipes
// under Wine. The query and the decoder answer 103 at once and touch
// nothing of the host's (but natively a FIFO that holds a header is read
// for what it holds, never waited on); the save answers 104 at once,
// before it creates anything, and the thing stays what it was. A watchdog
// ends the run should a call wait for good.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "HostSequence.h"
#include "ModuleUnderTest.h"
#include "SaveFixtures.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace {

using NonFile = ModuleTest;

constexpr std::chrono::seconds kLongestWait{60};

// Each export on `path`, refused as it must be, with the host's record,
// buffer and palette left as they were.
void ExpectRefusedByEveryExport(const HostPath& path) {
  ExpectReadingRefused(path);
  EXPECT_EQ(SaveImage(PatternImage(2, 1, 24, 1), path), ResultOpenWriteFailed) << "save";
}

#if !defined(_WIN32)

// The kind of file at `name` (S_IFIFO, S_IFCHR ...), 0 when there is none.
mode_t KindOf(const std::string& name) {
  struct stat status {};
  return lstat(name.c_str(), &status) == 0 ? (status.st_mode & S_IFMT) : 0;
}

TEST_F(NonFile, FifosTerminalsSocketsAndDevicesAreRefusedAtOnce) {
  const Watchdog watchdog(kLongestWait);
  const HostPath folder = MakeTestFolder(u"things");
  const HostPath fifo = InFolder(folder, u"fifo.ppm");
  ASSERT_EQ(mkfifo(FileSystemPath(fifo).c_str(), 0666), 0);
  const HostPath socketPath = InFolder(folder, u"socket.ppm");
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketName = FileSystemPath(socketPath).string();
  ASSERT_LT(socketName.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socketName.c_str(), socketName.size() + 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // A terminal of the test's own: the controlling side stays open, so that
  // reading the other side would wait for input.
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  const std::string terminalName = ptsname(terminal);

  struct Case {
    const char* name;
    HostPath path;
  };
  // clang-format off
  const Case cases[] = {
      {"a FIFO without a writer", fifo},
      {"a socket", socketPath},
      {"a terminal", HostPathOfUtf8(terminalName)},
      {"/dev/null", HostPathOfUtf8("/dev/null")},
      {"/dev/zero", HostPathOfUtf8("/dev/zero")},
      {"/dev/full", HostPathOfUtf8("/dev/full")},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = FileSystemPath(c.path).string();
    const mode_t kind = KindOf(name);
    ASSERT_NE(kind, 0u);
    ExpectRefusedByEveryExport(c.path);
    EXPECT_EQ(KindOf(name), kind) << "the save replaced it";
  }
  EXPECT_EQ(FolderEntries(folder), (std::vector<std::string>{"fifo.ppm", "socket.ppm"}));
  close(terminal);
  close(listener);
}

// A FIFO whose writer has written a header and stays: the query reads what
// is there without waiting and answers it; the decode, which finds nothing
// more, would wait for the writer, and is refused instead.
TEST_F(NonFile, AFifoWithAWriterIsReadForWhatItHoldsAndNeverWaitedOn) {
  const Watchdog watchdog(kLongestWait);
  const HostPath fifo = InFolder(MakeTestFolder(u"things"), u"fifo.pgm");
  const std::string name = FileSystemPath(fifo).string();
  ASSERT_EQ(mkfifo(name.c_str(), 0666), 0);
  const int writer = open(name.c_str(), O_RDWR);  // read and write: opens without a reader
  ASSERT_GE(writer, 0);
  const std::string header = "P5 4 4 255\n";
  ASSERT_EQ(write(writer, header.data(), header.size()), static_cast<ssize_t>(header.size()));
  FormatInfo info = HostRecord();
  EXPECT_EQ(module.getFormatInfo(fifo.c_str(), &info), ResultOk);
  EXPECT_EQ(info.width, 4);
  EXPECT_EQ(info.bitsPerPixel, 8);
  Bytes pixels(BufferSize(4, 4, 8), kHostPixelFill);
  EXPECT_EQ(module.decodeFormat(fifo.c_str(), &info, pixels.data(), nullptr), ResultOpenReadFailed);
  EXPECT_EQ(pixels, Bytes(BufferSize(4, 4, 8), kHostPixelFill));
  close(writer);
}

#else

// The names Windows reserves for devices, in every spelling that still
// names the device; the folder is a real one, and must stay empty.
TEST_F(NonFile, ReservedDeviceNamesAreRefusedAtOnce) {
  const Watchdog watchdog(kLongestWait);
  const HostPath folder = MakeTestFolder(u"devices");
  const std::u16string names[] = {u"aux.ppm", u"com1.ppm", u"nul.ppm",   u"CON",      u"lpt1.txt.",
                                  u"conin$",  u"CONOUT$",  u"prn .pgm ", u"Com9.a.b", u"nul"};
  for (const std::u16string& name : names) {
    SCOPED_TRACE(Utf16ToUtf8(name));
    ExpectRefusedByEveryExport(InFolder(folder, name));
  }
  EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{});
}

// Names that merely contain a device's word are ordinary files.
TEST_F(NonFile, NamesThatOnlyLookLikeDevicesAreFiles) {
  const HostPath folder = MakeTestFolder(u"lookalikes");
  const std::u16string names[] = {u"auxiliary.ppm", u"con1.ppm", u"com10.ppm", u"nul_.ppm", u"lpt.ppm"};
  for (const std::u16string& name : names) {
    SCOPED_TRACE(Utf16ToUtf8(name));
    const HostPath path = InFolder(folder, name);
    EXPECT_EQ(SaveImage(PatternImage(2, 1, 24, 1), path), ResultOk);
    EXPECT_EQ(QueryAndDecode(path).decodeResult, ResultOk);
  }
  EXPECT_EQ(FolderEntries(folder).size(), std::size(names));
}

// A pipe this test serves: through \\.\ the path is a device path, refused
// before it is opened; through \\?\ it opens, and its type refuses it.
TEST_F(NonFile, NamedPipesAreRefusedAtOnce) {
  const Watchdog watchdog(kLongestWait);
  const std::wstring name = L"pipe\\QEL_PNM-test-" + std::to_wstring(GetCurrentProcessId());
  // One listening instance for each call that may connect to it.
  std::vector<HANDLE> servers;
  for (int i = 0; i < 6; ++i) {
    servers.push_back(CreateNamedPipeW((L"\\\\.\\" + name).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                       PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
    ASSERT_NE(servers.back(), INVALID_HANDLE_VALUE);
  }
  for (const std::wstring& path : {L"\\\\.\\" + name, L"\\\\?\\" + name}) {
    SCOPED_TRACE(Utf8Of(path));
    ExpectRefusedByEveryExport(path);
  }
  for (HANDLE server : servers) CloseHandle(server);
}

#endif

}  // namespace
