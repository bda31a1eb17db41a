// Saves that fail midway over an existing file, and what a replacement
// keeps of the file it replaces (native only). Each failing save runs in a
// child process, so that the file-size limit, the mount or the identity it
// needs never reaches the test program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "ModuleUnderTest.h"
#include "SaveFixtures.h"

namespace {

using SavePosix = ModuleTest;

namespace fs = std::filesystem;

// The child's answer when what it needs (a mount, another identity) is not
// to be had here.
constexpr std::int32_t kChildCannotSetUp = -2;

// Runs `call` in a child process and returns what it returned; -1 when the
// child did not end normally (a signal, or 20 s without an answer). The
// fixture has loaded the module before the fork, so the child only calls.
std::int32_t InChild(const std::function<std::int32_t()>& call) {
  int ends[2];
  if (pipe(ends) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    alarm(20);
    const std::int32_t result = call();
    const bool sent = write(ends[1], &result, sizeof result) == static_cast<ssize_t>(sizeof result);
    _exit(sent ? 0 : 1);
  }
  close(ends[1]);
  std::int32_t result = -1;
  const bool got = child > 0 && read(ends[0], &result, sizeof result) == static_cast<ssize_t>(sizeof result);
  close(ends[0]);
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  return got && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? result : -1;
}

// A file-size limit that the save's writes cross; the signal it raises is
// ignored, so that the write fails instead of the process ending.
std::int32_t SaveUnderFileSizeLimit(const TestImage& image, const HostPath& target, rlim_t limit) {
  signal(SIGXFSZ, SIG_IGN);
  const rlimit bound{limit, limit};
  if (setrlimit(RLIMIT_FSIZE, &bound) != 0) return kChildCannotSetUp;
  return SaveImage(image, target);
}

bool BecomeNobody() { return setgid(65534) == 0 && setuid(65534) == 0; }

const Bytes kOriginal = BytesOf("P5 2 1 255\n\x10\x20");

TEST_F(SavePosix, ASaveCutMidwayLeavesTheOriginalAndNoNewFile) {
  struct Case {
    const char* name;
    std::int32_t width, height, bpp;
    rlim_t limit;
    bool existing;
  };
  const Case cases[] = {
      {"P6 cut at a write", 512, 256, 24, 64 * 1024, true},
      {"P6 cut at the final flush", 64, 64, 24, 4096, true},
      {"P6 from 8 bits cut at a write", 700, 300, 8, 100 * 1024, true},
      {"P4 cut at a write", 8192, 256, 1, 64 * 1024, true},
      {"P4 cut at the final flush", 512, 512, 1, 4096, true},
      {"a new file cut at a write", 512, 256, 24, 64 * 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HostPath folder = MakeTestFolder(u"cut");
    const HostPath target = InFolder(folder, u"image.pnm");
    if (c.existing) WriteFileBytes(target, kOriginal);
    const TestImage image = PatternImage(c.width, c.height, c.bpp, 1);
    EXPECT_EQ(InChild([&] { return SaveUnderFileSizeLimit(image, target, c.limit); }), ResultEncodeFailed);
    if (c.existing) {
      EXPECT_EQ(ReadFileBytes(target), kOriginal) << "the original changed";
      EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"image.pnm"});
    } else {
      EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{});
    }
  }
}

// A full file system: a memory-backed one of 128 KiB in a mount namespace
// of the child's own, holding a 100 KB original; the replacement does not
// fit beside it.
TEST_F(SavePosix, ASaveOnAFullFileSystemLeavesTheOriginal) {
  const HostPath folder = MakeTestFolder(u"full");
  const std::string mountPoint = FileSystemPath(folder).string();
  const HostPath target = InFolder(folder, u"image.ppm");
  const TestImage image = PatternImage(200, 170, 24, 2);
  const std::int32_t result = InChild([&]() -> std::int32_t {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=128k") != 0)
      return kChildCannotSetUp;
    const TestImage original = PatternImage(200, 170, 24, 3);
    if (SaveImage(original, target) != ResultOk) return kChildCannotSetUp;
    const Bytes before = ReadFileBytes(target);
    const std::int32_t saved = SaveImage(image, target);
    // Checked here: the file system goes with the child.
    if (ReadFileBytes(target) != before) return -10;
    if (FolderEntries(folder) != std::vector<std::string>{"image.ppm"}) return -11;
    return saved;
  });
  if (result == kChildCannotSetUp) GTEST_SKIP() << "no memory-backed file system can be mounted here";
  EXPECT_NE(result, -10) << "the original changed";
  EXPECT_NE(result, -11) << "a new file was left beside the original";
  EXPECT_EQ(result, ResultEncodeFailed);
}

TEST_F(SavePosix, KeepsTheTargetsPermissionBits) {
  const TestImage image = PatternImage(3, 2, 24, 4);
  for (const mode_t mode : {mode_t{0640}, mode_t{0600}, mode_t{0604}, mode_t{0755}, mode_t{0666}}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    const HostPath folder = MakeTestFolder(u"mode");
    const HostPath target = InFolder(folder, u"image.ppm");
    WriteFileBytes(target, kOriginal);
    const std::string name = FileSystemPath(target).string();
    ASSERT_EQ(chmod(name.c_str(), mode), 0);
    EXPECT_EQ(SaveImage(image, target), ResultOk);
    struct stat status {};
    ASSERT_EQ(stat(name.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, mode);
    EXPECT_NE(ReadFileBytes(target), kOriginal);
  }
}

// The link stays a link, its target in another folder gets the image, and
// the new file was made beside the target, not beside the link.
TEST_F(SavePosix, ReplacesTheTargetOfASymbolicLink) {
  const HostPath links = MakeTestFolder(u"links");
  const HostPath files = MakeTestFolder(u"files");
  const HostPath file = InFolder(files, u"real.ppm");
  WriteFileBytes(file, kOriginal);
  const std::string linkText = "../" + FileSystemPath(files).filename().string() + "/real.ppm";
  const HostPath link = InFolder(links, u"link.ppm");
  ASSERT_EQ(symlink(linkText.c_str(), FileSystemPath(link).c_str()), 0);
  const TestImage image = PatternImage(5, 3, 24, 5);
  const HostPath reference = InFolder(files, u"reference.ppm");
  ASSERT_EQ(SaveImage(image, reference), ResultOk);

  EXPECT_EQ(SaveImage(image, link), ResultOk);
  EXPECT_EQ(FolderEntries(links), std::vector<std::string>{"link.ppm -> " + linkText});
  EXPECT_EQ(FolderEntries(files), (std::vector<std::string>{"real.ppm", "reference.ppm"}));
  EXPECT_EQ(ReadFileBytes(file), ReadFileBytes(reference));
}

// Root may create files anywhere, so these run as the unprivileged user in
// a child: a folder that takes no new file (the target rewritten in place,
// a failure midway still reported), and a read-only target in a folder that
// would allow replacing it (refused, as a plain open would be).
TEST_F(SavePosix, WhereNoReplacementMayBeMade) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set up a folder that another user cannot write";
  struct Case {
    const char* name;
    mode_t folderMode, fileMode;
    rlim_t limit;  // 0: none
    std::int32_t result;
    bool rewritten;
  };
  const Case cases[] = {
      {"a folder that takes no new file: rewritten in place", 0755, 0666, 0, ResultOk, true},
      {"in place and cut midway: still reported", 0755, 0666, 4096, ResultEncodeFailed, true},
      {"a read-only target in an open folder: refused", 0777, 0644, 0, ResultOpenWriteFailed, false},
  };
  const TestImage image = PatternImage(64, 64, 24, 6);
  const HostPath reference = TestPath(u"reference.ppm");
  ASSERT_EQ(SaveImage(image, reference), ResultOk);
  const Bytes saved = ReadFileBytes(reference);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HostPath folder = MakeTestFolder(u"nobody");
    const HostPath target = InFolder(folder, u"image.ppm");
    WriteFileBytes(target, kOriginal);
    const std::string name = FileSystemPath(target).string();
    ASSERT_EQ(chmod(name.c_str(), c.fileMode), 0);
    ASSERT_EQ(chmod(FileSystemPath(folder).c_str(), c.folderMode), 0);
    struct stat before {};
    ASSERT_EQ(stat(name.c_str(), &before), 0);
    const std::int32_t result = InChild([&]() -> std::int32_t {
      // The working folder may lie where that user cannot reach (under /root).
      if (!BecomeNobody() || access(FileSystemPath(folder).c_str(), X_OK) != 0) return kChildCannotSetUp;
      return c.limit != 0 ? SaveUnderFileSizeLimit(image, target, c.limit) : SaveImage(image, target);
    });
    if (result == kChildCannotSetUp) GTEST_SKIP() << "the unprivileged user cannot reach the working folder";
    EXPECT_EQ(result, c.result);
    struct stat after {};
    ASSERT_EQ(stat(name.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
    if (!c.rewritten) {
      EXPECT_EQ(ReadFileBytes(target), kOriginal);
    } else if (c.result == ResultOk) {
      EXPECT_EQ(ReadFileBytes(target), saved);
    }
    EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"image.ppm"});
    chmod(FileSystemPath(folder).c_str(), 0755);
  }
}

}  // namespace
