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
#include <cstdio>
#include <vector>

#include "ModuleUnderTest.h"
#include "PosixSaveFixtures.h"
#include "SaveFixtures.h"

namespace {

using SavePosix = ModuleTest;

namespace fs = std::filesystem;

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
// of the child's own, holding a 58 KB original, and a 150 KB image that does
// not fit beside it, nor in its place. Saved by root, through a new file;
// and by an unprivileged user in a folder that takes no new file, in place,
// where the room is reserved before a byte changes.
TEST_F(SavePosix, ASaveOnAFullFileSystemLeavesTheOriginal) {
  struct Case {
    const char* name;
    bool unprivileged;
  };
  const Case cases[] = {{"a replacement", false}, {"in place", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HostPath folder = MakeOpenTestFolder("full");
    const std::string mountPoint = FileSystemPath(folder).string();
    const HostPath target = InFolder(folder, u"image.ppm");
    const TestImage image = PatternImage(250, 200, 24, 2);
    const std::int32_t result = InChild([&]() -> std::int32_t {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=128k,mode=0755") != 0)
        return kChildCannotSetUp;
      const TestImage original = PatternImage(150, 130, 24, 3);
      if (SaveImage(original, target) != ResultOk) return kChildCannotSetUp;
      if (c.unprivileged && (chmod(FileSystemPath(target).c_str(), 0666) != 0 || !BecomeNobody() ||
                             access(mountPoint.c_str(), X_OK) != 0))
        return kChildCannotSetUp;
      const Bytes before = ReadFileBytes(target);
      const std::int32_t saved = SaveImage(image, target);
      // Checked here: the file system goes with the child.
      if (ReadFileBytes(target) != before) return -10;
      if (FolderEntries(folder) != std::vector<std::string>{"image.ppm"}) return -11;
      return saved;
    });
    if (result == kChildCannotSetUp) {
      std::printf("skipped %s: no memory-backed file system can be mounted and reached here\n", c.name);
      RemoveOpenFolder(folder);
      continue;
    }
    EXPECT_NE(result, -10) << "the original changed";
    EXPECT_NE(result, -11) << "a new file was left beside the original";
    EXPECT_EQ(result, ResultEncodeFailed);
    RemoveOpenFolder(folder);
  }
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
// a child, in a folder every user can reach: a folder that takes no new file
// (the target rewritten in place; a file-size limit refuses the save with
// the original whole), and a read-only target in a folder that would allow
// replacing it (refused, as a plain open would be).
TEST_F(SavePosix, WhereNoReplacementMayBeMade) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set up a folder that another user cannot write";
  struct Case {
    const char* name;
    mode_t folderMode, fileMode;
    rlim_t limit;  // 0: none
    std::int32_t result;
    bool rewritten;  // else the original is whole
  };
  const Case cases[] = {
      {"a folder that takes no new file: rewritten in place", 0755, 0666, 0, ResultOk, true},
      {"in place and cut by a file-size limit: refused, the original whole", 0755, 0666, 4096, ResultEncodeFailed,
       false},
      {"a read-only target in an open folder: refused", 0777, 0644, 0, ResultOpenWriteFailed, false},
  };
  const TestImage image = PatternImage(64, 64, 24, 6);
  const HostPath reference = TestPath(u"reference.ppm");
  ASSERT_EQ(SaveImage(image, reference), ResultOk);
  const Bytes saved = ReadFileBytes(reference);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HostPath folder = MakeOpenTestFolder("nobody");
    const HostPath target = InFolder(folder, u"image.ppm");
    WriteFileBytes(target, kOriginal);
    const std::string name = FileSystemPath(target).string();
    ASSERT_EQ(chmod(name.c_str(), c.fileMode), 0);
    ASSERT_EQ(chmod(FileSystemPath(folder).c_str(), c.folderMode), 0);
    struct stat before {};
    ASSERT_EQ(stat(name.c_str(), &before), 0);
    const std::int32_t result = InChild([&]() -> std::int32_t {
      if (!BecomeNobody() || access(FileSystemPath(folder).c_str(), X_OK) != 0) return kChildCannotSetUp;
      return c.limit != 0 ? SaveUnderFileSizeLimit(image, target, c.limit) : SaveImage(image, target);
    });
    if (result == kChildCannotSetUp) GTEST_SKIP() << "the unprivileged user cannot reach the test folder";
    EXPECT_EQ(result, c.result);
    struct stat after {};
    ASSERT_EQ(stat(name.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
    EXPECT_EQ(ReadFileBytes(target), c.rewritten ? saved : kOriginal);
    EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"image.ppm"});
    RemoveOpenFolder(folder);
  }
}

// The length of the file a process has open in `folder` (its new file,
// named or not), other than `except`; -1 while it has none.
long long LengthOfFileOpenIn(pid_t process, const fs::path& folder, const fs::path& except) {
  std::error_code error;
  const fs::path descriptors = "/proc/" + std::to_string(process) + "/fd";
  for (const auto& entry : fs::directory_iterator(descriptors, error)) {
    const fs::path file = fs::read_symlink(entry.path(), error);
    if (error || file.parent_path() != folder || file == except) continue;
    struct stat status {};
    if (stat(entry.path().c_str(), &status) == 0 && S_ISREG(status.st_mode)) return status.st_size;
  }
  return -1;
}

// A large save killed midway, many times, each time once its new file holds
// another share of the image: the name holds the old image or the new one,
// whole, and nothing else is left in the folder.
TEST_F(SavePosix, ASaveKilledMidwayLeavesOneWholeFileAndNothingElse) {
  constexpr int kRounds = 30;
  const HostPath folder = MakeTestFolder(u"killed");
  const HostPath target = InFolder(folder, u"image.ppm");
  const TestImage image = PatternImage(2500, 2500, 24, 7);  // 18.75 MB of pixels
  const HostPath reference = TestPath(u"reference.ppm");
  ASSERT_EQ(SaveImage(image, reference), ResultOk);
  const Bytes saved = ReadFileBytes(reference);
  WriteFileBytes(target, kOriginal);
  const fs::path folderPath = fs::canonical(FileSystemPath(folder));
  const fs::path targetPath = folderPath / "image.ppm";
  int killedMidway = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto share = static_cast<long long>(saved.size()) * (2 * round + 1) / (2 * kRounds);
    const pid_t child = fork();
    if (child == 0) {
      alarm(20);
      _exit(SaveImage(image, target) == ResultOk ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
      if (LengthOfFileOpenIn(child, folderPath, targetPath) >= share) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        break;
      }
    }
    killedMidway += WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    const Bytes found = ReadFileBytes(target);
    EXPECT_TRUE(found == kOriginal || found == saved) << "the name holds " << found.size() << " bytes";
    ASSERT_EQ(FolderEntries(folder), std::vector<std::string>{"image.ppm"});
  }
  EXPECT_EQ(killedMidway, kRounds) << "saves ended before the kill";
}

// Containers mount a file over a name: the name cannot be replaced, but the
// file mounted there can be written, as a plain save would.
TEST_F(SavePosix, SavesOverAFileMountedOnTheTarget) {
  const HostPath folder = MakeTestFolder(u"mounted");
  const HostPath sources = MakeTestFolder(u"sources");
  const HostPath target = InFolder(folder, u"image.ppm");
  const HostPath source = InFolder(sources, u"source.ppm");
  WriteFileBytes(target, kOriginal);
  WriteFileBytes(source, kOriginal);
  const TestImage image = PatternImage(40, 30, 24, 8);
  const HostPath reference = TestPath(u"reference.ppm");
  ASSERT_EQ(SaveImage(image, reference), ResultOk);
  const std::int32_t result = InChild([&]() -> std::int32_t {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(FileSystemPath(source).c_str(), FileSystemPath(target).c_str(), nullptr, MS_BIND, nullptr) != 0)
      return kChildCannotSetUp;
    const std::int32_t saved = SaveImage(image, target);
    return FolderEntries(folder) == std::vector<std::string>{"image.ppm"} ? saved : -11;
  });
  if (result == kChildCannotSetUp) GTEST_SKIP() << "a file cannot be mounted over another here";
  EXPECT_NE(result, -11) << "a new file was left beside the target";
  EXPECT_EQ(result, ResultOk);
  EXPECT_EQ(ReadFileBytes(source), ReadFileBytes(reference)) << "the mounted file does not hold the image";
  EXPECT_EQ(ReadFileBytes(target), kOriginal) << "the file under the mount changed";
  EXPECT_EQ(FolderEntries(sources), std::vector<std::string>{"source.ppm"});
}

// A path that the system just takes, whose folder has no room left for the
// temporary name beside it: saved all the same, by a replacement.
TEST_F(SavePosix, SavesWhereTheTemporaryNameWouldMakeThePathTooLong) {
  const HostPath base = MakeTestFolder(u"long");
  HostPath folder = base;
  const std::u16string level(100, u'd');
  const std::u16string leaf = u"a.ppm";
  // The path with its terminating zero fills PATH_MAX but for one byte; the
  // last folder's name takes what the levels leave (100 to 200 bytes).
  while (folder.size() + 2 * (1 + level.size()) + 1 + leaf.size() + 2 < PATH_MAX) folder = InFolder(folder, level);
  const std::size_t room = PATH_MAX - 2 - (folder.size() + 1 + leaf.size() + 1);
  folder = InFolder(folder, std::u16string(room, u'e'));
  std::error_code error;
  fs::create_directories(FileSystemPath(folder), error);
  ASSERT_FALSE(error) << error.message();
  const HostPath target = InFolder(folder, leaf);
  ASSERT_EQ(target.size(), std::size_t{PATH_MAX} - 2);
  WriteFileBytes(target, kOriginal);
  const TestImage image = PatternImage(20, 10, 24, 9);
  const HostPath reference = TestPath(u"reference.ppm");
  ASSERT_EQ(SaveImage(image, reference), ResultOk);
  EXPECT_EQ(SaveImage(image, target), ResultOk);
  EXPECT_EQ(ReadFileBytes(target), ReadFileBytes(reference));
  EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"a.ppm"});
  fs::remove_all(FileSystemPath(base), error);
}

// Where an unnamed file cannot be given a name (no /proc, as in a bare
// chroot), the new file is made under a temporary name instead: a new file
// and a replacement are saved, the mode kept, and nothing else left.
TEST_F(SavePosix, ATemporaryNameServesWhereAnUnnamedFileCannotBeLinked) {
  const HostPath folder = MakeTestFolder(u"named");
  const HostPath fresh = InFolder(folder, u"new.ppm");
  const HostPath target = InFolder(folder, u"image.ppm");
  WriteFileBytes(target, kOriginal);
  ASSERT_EQ(chmod(FileSystemPath(target).c_str(), 0640), 0);
  const TestImage image = PatternImage(40, 30, 24, 10);
  const HostPath reference = TestPath(u"reference.ppm");
  ASSERT_EQ(SaveImage(image, reference), ResultOk);
  const Bytes saved = ReadFileBytes(reference);
  const std::int32_t result = InChild([&]() -> std::int32_t {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        umount2("/proc", MNT_DETACH) != 0 || access("/proc/self/fd", F_OK) == 0)
      return kChildCannotSetUp;
    const std::int32_t first = SaveImage(image, fresh);
    return first != ResultOk ? first : SaveImage(image, target);
  });
  if (result == kChildCannotSetUp) GTEST_SKIP() << "/proc cannot be unmounted in a mount namespace here";
  EXPECT_EQ(result, ResultOk);
  EXPECT_EQ(ReadFileBytes(fresh), saved);
  EXPECT_EQ(ReadFileBytes(target), saved);
  struct stat status {};
  ASSERT_EQ(stat(FileSystemPath(target).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, mode_t{0640});
  EXPECT_EQ(FolderEntries(folder), (std::vector<std::string>{"image.ppm", "new.ppm"}));
}

}  // namespace
