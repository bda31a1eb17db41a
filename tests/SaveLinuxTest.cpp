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
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "ModuleUnderTest.h"
#include "PlatformShared.h"
#include "PnmVersion.h"
#include "LinuxSaveFixtures.h"
#include "SaveFixtures.h"

namespace {

using SaveLinux = ModuleTest;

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

// Leaves this process without /proc, as a bare chroot is, in a mount
// namespace of its own: an unnamed file then cannot be given a name.
bool HideProc() {
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         umount2("/proc", MNT_DETACH) == 0 && access("/proc/self/fd", F_OK) != 0;
}

const Bytes kOriginal = BytesOf("P5 2 1 255\n\x10\x20");

TEST_F(SaveLinux, ASaveCutMidwayLeavesTheOriginalAndNoNewFile) {
  struct Case {
    const char* name;
    std::int32_t width, height, bpp;
    rlim_t limit;
    bool existing;
  };
  const Case cases[] = {
      {"P6 cut at a write", 512, 256, 24, 64 * 1024, true},
      {"P6 cut within its one write", 64, 64, 24, 4096, true},
      {"P6 from 8 bits cut at a write", 700, 300, 8, 100 * 1024, true},
      {"P4 cut at a write", 8192, 256, 1, 64 * 1024, true},
      {"P4 cut within its one write", 512, 512, 1, 4096, true},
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
TEST_F(SaveLinux, ASaveOnAFullFileSystemLeavesTheOriginal) {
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

// A memory-backed file system with no inode left: not even an empty new
// file can be made, unnamed or (without /proc) under a temporary name, so
// the save fails for want of room, 405, for a replacement and for a new
// file alike, not with the 104 of a folder closed to the user; nothing is
// changed or left.
TEST_F(SaveLinux, NoRoomForEvenAnEmptyNewFileIs405) {
  struct Case {
    const char* name;
    bool replacement;
    bool withoutProc;
  };
  const Case cases[] = {{"a replacement", true, false},
                        {"a new file", false, false},
                        {"a replacement under a temporary name", true, true},
                        {"a new file under a temporary name", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HostPath folder = MakeOpenTestFolder("inodes");
    const std::string mountPoint = FileSystemPath(folder).string();
    const HostPath target = InFolder(folder, u"image.ppm");
    const std::int32_t result = InChild([&]() -> std::int32_t {
      const bool ownNamespace =
          c.withoutProc ? HideProc()
                        : unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
      // Room for the folder and one file.
      if (!ownNamespace || mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=1m,nr_inodes=2,mode=0755") != 0)
        return kChildCannotSetUp;
      if (c.replacement) {
        WriteFileBytes(target, kOriginal);
      } else {
        WriteFileBytes(InFolder(folder, u"other"), kOriginal);
      }
      const std::vector<std::string> before = FolderEntries(folder);
      const std::int32_t saved = SaveImage(PatternImage(20, 10, 24, 6), target);
      if (c.replacement && ReadFileBytes(target) != kOriginal) return -10;
      if (FolderEntries(folder) != before) return -11;
      return saved;
    });
    RemoveOpenFolder(folder);
    if (result == kChildCannotSetUp) {
      std::printf("skipped %s: no memory-backed file system can be mounted here\n", c.name);
      continue;
    }
    EXPECT_NE(result, -10) << "the original changed";
    EXPECT_NE(result, -11) << "a file was made or left";
    EXPECT_EQ(result, ResultEncodeFailed);
  }
}

TEST_F(SaveLinux, KeepsTheTargetsPermissionBits) {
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
TEST_F(SaveLinux, ReplacesTheTargetOfASymbolicLink) {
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

// Whether the folder lies on a file system where no room for a rewrite
// straight over a file can be made sure of (btrfs, ZFS, bcachefs, F2FS and
// NILFS, which write overwrites to new blocks, and an overlay, which hides
// its upper layer's kind): there a save in a folder that takes no new file
// is refused with 405, the file whole.
bool RefusesRewritesStraightOver(const HostPath& folder) {
  struct statfs system {};
  if (statfs(FileSystemPath(folder).c_str(), &system) != 0) return false;
  const auto type = static_cast<std::uint32_t>(system.f_type);
  for (const std::uint32_t refusing : {0x9123683Eu, 0x2FC12FC1u, 0xCA451A4Eu, 0xF2F52010u, 0x3434u, 0x794C7630u})
    if (type == refusing) return true;
  return false;
}

// Root may create files anywhere, so these run as the unprivileged user in
// a child, in a folder every user can reach: a folder that takes no new file
// (the target rewritten in place; a file-size limit refuses the save with
// the original whole), and a read-only target in a folder that would allow
// replacing it (refused, as a plain open would be).
TEST_F(SaveLinux, WhereNoReplacementMayBeMade) {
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
    const bool refused = c.rewritten && RefusesRewritesStraightOver(folder);
    if (refused) std::printf("%s: refused on this file system, which cannot be made sure of room\n", c.name);
    EXPECT_EQ(result, refused ? ResultEncodeFailed : c.result);
    struct stat after {};
    ASSERT_EQ(stat(name.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
    EXPECT_EQ(ReadFileBytes(target), c.rewritten && !refused ? saved : kOriginal);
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
TEST_F(SaveLinux, ASaveKilledMidwayLeavesOneWholeFileAndNothingElse) {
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
  // The last rounds kill within a millisecond of the save's end, which a
  // loaded machine can let the save finish first: that round still checks
  // the folder, and most rounds must have been cut.
  EXPECT_GE(killedMidway, kRounds * 5 / 6)
      << "saves that ended before the kill: have " << kRounds - killedMidway << ", want at most " << kRounds / 6;
}

// Containers mount a file over a name: the name cannot be replaced, but the
// file mounted there can be written, as a plain save would.
TEST_F(SaveLinux, SavesOverAFileMountedOnTheTarget) {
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
TEST_F(SaveLinux, SavesWhereTheTemporaryNameWouldMakeThePathTooLong) {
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
TEST_F(SaveLinux, ATemporaryNameServesWhereAnUnnamedFileCannotBeLinked) {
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
    if (!HideProc()) return kChildCannotSetUp;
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

// The bytes of PatternImage(width, height, 24, seed) as the module saves it.
Bytes SavedBytes(std::int32_t width, std::int32_t height, unsigned seed) {
  const HostPath reference = TestPath(u"reference.ppm");
  EXPECT_EQ(SaveImage(PatternImage(width, height, 24, seed), reference), ResultOk);
  return ReadFileBytes(reference);
}

std::string PathText(const HostPath& path) { return FileSystemPath(path).string(); }

// A kernel setting given a value for one test and put back as it was.
class KernelSetting {
 public:
  KernelSetting(std::string file, const std::string& value) : file_(std::move(file)) {
    std::ifstream in(file_);
    std::getline(in, old_);
    set_ = !old_.empty() && Write(value);
  }
  ~KernelSetting() {
    if (set_) Write(old_);
  }
  KernelSetting(const KernelSetting&) = delete;
  KernelSetting& operator=(const KernelSetting&) = delete;
  bool set() const { return set_; }

 private:
  bool Write(const std::string& value) const {
    std::ofstream out(file_);
    out << value << "\n";
    return static_cast<bool>(out.flush());
  }
  std::string file_, old_;
  bool set_ = false;
};

// Links planted in a sticky folder that every user may write, with the
// kernel's rule on: a save goes through a link exactly where a plain open
// by the same user would, and a refused one leaves the link's target as it
// was (and creates nothing where the link points).
TEST_F(SaveLinux, FollowsALinkOnlyWhereTheKernelWould) {
  TestUsers users;
  if (!users.problem().empty()) GTEST_SKIP() << users.problem();
  KernelSetting protectedLinks("/proc/sys/fs/protected_symlinks", "1");
  if (!protectedLinks.set()) GTEST_SKIP() << "fs.protected_symlinks cannot be set here";
  const HostPath sticky = MakeOpenTestFolder("sticky");
  const HostPath rootsFolder = MakeOpenTestFolder("roots");
  const HostPath ownersFolder = MakeOpenTestFolder("owners");
  const HostPath privateFolder = MakeOpenTestFolder("private");
  ASSERT_EQ(chmod(PathText(sticky).c_str(), 01777), 0);
  ASSERT_EQ(chown(PathText(ownersFolder).c_str(), users.owner.uid, users.owner.gid), 0);
  ASSERT_EQ(chmod(PathText(ownersFolder).c_str(), 0700), 0);
  ASSERT_EQ(chmod(PathText(privateFolder).c_str(), 0700), 0);
  struct Case {
    const char* name;
    HostPath pointee;
    bool pointeeExists, savedByOwner, linkOfTheSaver;
    std::int32_t result;
  };
  const Case cases[] = {
      {"another user's link to a file of root's", InFolder(rootsFolder, u"config"), true, false, false,
       ResultOpenWriteFailed},
      {"another user's link to the saver's own private file", InFolder(ownersFolder, u"mine.ppm"), true, true, false,
       ResultOpenWriteFailed},
      {"another user's dangling link into a folder only root may enter", InFolder(privateFolder, u"new.ppm"), false,
       false, false, ResultOpenWriteFailed},
      {"the saver's own link to its own file: followed", InFolder(ownersFolder, u"own.ppm"), true, true, true,
       ResultOk},
  };
  const TestImage image = PatternImage(6, 4, 24, 12);
  const Bytes saved = SavedBytes(6, 4, 12);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Identity& linker = c.linkOfTheSaver ? users.owner : users.member;
    if (c.pointeeExists) {
      WriteFileBytes(c.pointee, kOriginal);
      if (c.savedByOwner) {
        ASSERT_EQ(chown(PathText(c.pointee).c_str(), users.owner.uid, users.owner.gid), 0);
      }
      ASSERT_EQ(chmod(PathText(c.pointee).c_str(), c.savedByOwner ? 0600 : 0644), 0);
    }
    const HostPath link = InFolder(sticky, u"out.ppm");
    ASSERT_EQ(symlink(PathText(c.pointee).c_str(), PathText(link).c_str()), 0);
    ASSERT_EQ(lchown(PathText(link).c_str(), linker.uid, linker.gid), 0);
    const std::int32_t result = InChild([&]() -> std::int32_t {
      if (c.savedByOwner && !Become(users.owner)) return kChildCannotSetUp;
      // What a plain open makes of the link: the save must agree.
      const int plain = open(PathText(link).c_str(), O_WRONLY | O_APPEND);
      if (plain != -1) close(plain);
      if ((plain != -1) != (c.result == ResultOk) && (c.pointeeExists || errno != ENOENT)) return -20;
      return SaveImage(image, link);
    });
    ASSERT_NE(result, kChildCannotSetUp) << "cannot become the test user";
    EXPECT_NE(result, -20) << "a plain open does not agree with the case";
    EXPECT_EQ(result, c.result);
    if (c.pointeeExists) {
      EXPECT_EQ(ReadFileBytes(c.pointee), c.result == ResultOk ? saved : kOriginal);
    } else {
      EXPECT_FALSE(fs::exists(FileSystemPath(c.pointee))) << "a file was made where the link points";
    }
    EXPECT_EQ(FolderEntries(sticky), std::vector<std::string>{"out.ppm -> " + PathText(c.pointee)});
    ASSERT_EQ(unlink(PathText(link).c_str()), 0);
  }
  for (const HostPath& folder : {sticky, rootsFolder, ownersFolder, privateFolder}) RemoveOpenFolder(folder);
}

// A file of the kernel's own takes the writes but keeps none of the bytes
// (the host name, in a namespace of the child's own): the save in place
// fails rather than return 0.
TEST_F(SaveLinux, ATargetThatDoesNotHoldTheBytesWrittenFails) {
  char before[256] = {};
  ASSERT_EQ(gethostname(before, sizeof before - 1), 0);
  const TestImage image = PatternImage(4, 4, 24, 13);
  const std::int32_t result = InChild([&]() -> std::int32_t {
    if (unshare(CLONE_NEWUTS) != 0) return kChildCannotSetUp;
    return SaveImage(image, HostPathOf(u"/proc/sys/kernel/hostname"));
  });
  if (result == kChildCannotSetUp) GTEST_SKIP() << "no namespace of its own can be made here";
  EXPECT_EQ(result, ResultEncodeFailed);
  char after[256] = {};
  ASSERT_EQ(gethostname(after, sizeof after - 1), 0);
  EXPECT_STREQ(after, before);
}

// A file of the user's own named as the module names its temporary files,
// one way or another: every save in the folder keeps it.
// The first temporary names a save of `owner`'s file tries, fixed so that
// a later save (of any version) finds what a killed one left: anyone can
// work them out, which the sweep must withstand.
std::string FixedTemporaryName(uid_t owner, int attempt) {
  using platform_shared::SplitMix64;
  char name[platform_shared::kTemporaryNameLength + 1]{};
  platform_shared::WriteTemporaryName(
      name, SplitMix64(SplitMix64(owner ^ 0x514E4D50u) + static_cast<std::uint64_t>(attempt)));
  return name;
}

// A user's files at names like the module's temporary ones, at her own
// fixed names and at random ones: a read-only note, a PNM file of another
// maker, an empty file, and images the module saved that she then copied
// (plainly, and with their times as `cp -p` does) or moved there. The
// sweep takes only what a save left, so all stay, through saves that list
// the folder too (her fixed names hold files it keeps).
TEST_F(SaveLinux, KeepsAUsersFileNamedLikeATemporaryOne) {
  const HostPath folder = MakeTestFolder(u"look-alike");
  const HostPath target = InFolder(folder, u"image.ppm");
  const auto fixed = [](int attempt) { return Utf8ToUtf16(FixedTemporaryName(geteuid(), attempt)); };
  const TestImage image = PatternImage(8, 8, 24, 14);
  enum class Made { Written, Copied, CopiedWithTimes, Moved };
  struct Kept {
    std::u16string name;
    Made made;
    Bytes bytes;  // what is written, for Written
  };
  const std::vector<Kept> kept = {
      {u".QEL_PNM-0123456789abcdef.tmp", Made::Written, kOriginal},
      {u".QEL_PNM-ffffffffffffffff.tmp", Made::Written, kOriginal},
      {fixed(0), Made::Written, BytesOf("my notes: call the printer")},
      {fixed(1), Made::Written, BytesOf("P6\n# made elsewhere\n1 1 255\n\1\2\3")},
      {fixed(2), Made::Written, Bytes{}},
      {u".QEL_PNM-00000000000000e0.tmp", Made::Written, Bytes{}},
      {fixed(3), Made::Copied, {}},
      {fixed(4), Made::CopiedWithTimes, {}},
      {fixed(5), Made::Moved, {}},
      {u".QEL_PNM-0000000000000c01.tmp", Made::Copied, {}},
      {u".QEL_PNM-0000000000000c02.tmp", Made::CopiedWithTimes, {}},
      {u".QEL_PNM-00000000000000f0.tmp", Made::Moved, {}},
  };
  std::vector<Bytes> expected;
  for (const Kept& file : kept) {
    const std::string name = PathText(InFolder(folder, file.name));
    const HostPath saved = InFolder(folder, u"saved.ppm");
    if (file.made != Made::Written) {
      ASSERT_EQ(SaveImage(image, saved), ResultOk);
    }
    const Bytes bytes = file.made == Made::Written ? file.bytes : ReadFileBytes(saved);
    if (file.made == Made::Moved) {
      ASSERT_EQ(rename(PathText(saved).c_str(), name.c_str()), 0);
    } else {
      WriteFileBytes(InFolder(folder, file.name), bytes);
    }
    if (file.made == Made::CopiedWithTimes) {
      struct stat source {};
      ASSERT_EQ(stat(PathText(saved).c_str(), &source), 0);
      const timespec times[2] = {source.st_atim, source.st_mtim};
      ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
    }
    if (file.made == Made::Written && !bytes.empty()) chmod(name.c_str(), 0444);
    std::remove(PathText(saved).c_str());
    expected.push_back(bytes);
  }
  EXPECT_EQ(SaveImage(image, target), ResultOk);
  EXPECT_EQ(SaveImage(image, target), ResultOk);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    SCOPED_TRACE("file " + std::to_string(i));
    EXPECT_TRUE(FileExists(InFolder(folder, kept[i].name)));
    EXPECT_EQ(ReadFileBytes(InFolder(folder, kept[i].name)), expected[i]);
  }
  EXPECT_EQ(FolderEntries(folder).size(), kept.size() + 1);
}

// Saves racing on one target: threads of one process, readers among them,
// and two processes (ExpectRacingSavesAllSucceed).
TEST_F(SaveLinux, RacingSavesOfOneFileAllSucceed) {
  const RacingSaves races[] = {
      {"8 threads", 1, 8, 0, 250},
      {"32 threads, 16 of them reading", 1, 16, 16, 60},
      {"two processes", 2, 1, 0, 500},
  };
  for (const RacingSaves& race : races) {
    SCOPED_TRACE(race.name);
    ExpectRacingSavesAllSucceed(MakeTestFolder(u"race"), race, race.name);
  }
}

// A link to a folder and a FIFO renamed over the target again and again
// while saves run: a save that finds either refuses it (104) or replaces it
// as a name, whether it was there at the lookup or came between the lookup
// and the check of the name; nothing is written into the folder and no
// save waits on the FIFO.
TEST_F(SaveLinux, ALinkOrAFifoSwappedInDuringRacingSavesIsRefused) {
  const HostPath folder = MakeTestFolder(u"swapped");
  const HostPath target = InFolder(folder, u"image.ppm");
  const HostPath elsewhere = MakeTestFolder(u"elsewhere");
  WriteFileBytes(target, kOriginal);
  const std::string link = PathText(InFolder(folder, u"link")), fifo = PathText(InFolder(folder, u"fifo"));
  Watchdog watchdog(std::chrono::seconds(60));
  std::atomic<bool> saving{true};
  std::thread swapper([&] {
    for (int round = 0; saving; ++round) {
      const std::string& decoy = round % 2 == 0 ? link : fifo;
      const bool made = round % 2 == 0 ? symlink(fs::absolute(FileSystemPath(elsewhere)).c_str(), decoy.c_str()) == 0
                                       : mkfifo(decoy.c_str(), 0666) == 0;
      if (made) rename(decoy.c_str(), PathText(target).c_str());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::map<std::int32_t, int> codes;
  std::mutex mutex;
  std::vector<std::thread> savers;
  for (int i = 0; i < 4; ++i)
    savers.emplace_back([&, i] {
      for (int save = 0; save < 150; ++save) {
        const std::int32_t code = SaveImage(PatternImage(16, 8, 24, 60 + static_cast<unsigned>(i)), target);
        std::lock_guard<std::mutex> lock(mutex);
        ++codes[code];
      }
    });
  for (std::thread& saver : savers) saver.join();
  saving = false;
  swapper.join();
  std::string counted;
  for (const auto& [code, count] : codes)
    counted.append(" ").append(std::to_string(count)).append(" x ").append(std::to_string(code));
  std::printf("600 saves against swapped-in links and FIFOs:%s\n", counted.c_str());
  EXPECT_EQ(FolderEntries(elsewhere), std::vector<std::string>{}) << "a file was made through the link";
  EXPECT_GT(codes[ResultOpenWriteFailed], 0) << "no save met a link or a FIFO";
  for (const auto& [code, count] : codes)
    EXPECT_TRUE(code == ResultOk || code == ResultOpenWriteFailed) << count << " x " << code;
}

// A process saving small images over one file again and again, killed at
// a random moment, many times, both with unnamed new files and with named
// ones (no /proc): the name holds one whole image, at most one temporary
// file is left, and the next save leaves nothing but the target.
TEST_F(SaveLinux, ASaveKilledAtRandomLeavesNothingPastTheNextSave) {
  struct Case {
    const char* name;
    bool named;
    int rounds;
  };
  const Case cases[] = {{"unnamed new files", false, 150}, {"named new files", true, 100}};
  const Bytes images[2] = {SavedBytes(64, 16, 1), SavedBytes(64, 16, 2)};
  std::minstd_rand random(20261225);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HostPath folder = MakeTestFolder(u"random-kills");
    const HostPath target = InFolder(folder, u"image.ppm");
    WriteFileBytes(target, images[0]);
    int strays = 0, unset = 0;
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      int ready[2];
      ASSERT_EQ(pipe(ready), 0);
      const pid_t child = fork();
      if (child == 0) {
        close(ready[0]);
        alarm(20);
        const char set = c.named && !HideProc() ? 'n' : 'y';
        if (write(ready[1], &set, 1) != 1 || set != 'y') _exit(1);
        for (unsigned i = 0;; ++i) SaveImage(PatternImage(64, 16, 24, 1 + i % 2), target);
      }
      ASSERT_GT(child, 0);
      close(ready[1]);
      char set = 0;
      const bool started = read(ready[0], &set, 1) == 1 && set == 'y';
      close(ready[0]);
      if (started) usleep(static_cast<useconds_t>(random() % 3000));
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      if (!started) {
        ++unset;
        break;
      }
      const Bytes left = ReadFileBytes(target);
      EXPECT_TRUE(left == images[0] || left == images[1]) << "the name holds " << left.size() << " bytes";
      const std::vector<std::string> entries = FolderEntries(folder);
      strays += entries.size() > 1;
      ASSERT_TRUE(entries == std::vector<std::string>{"image.ppm"} ||
                  (entries.size() == 2 && entries[0].starts_with(".QEL_PNM-") && entries[1] == "image.ppm"))
          << "left in the folder: " << testing::PrintToString(entries);
      ASSERT_EQ(SaveImage(PatternImage(64, 16, 24, 1), target), ResultOk);
      ASSERT_EQ(FolderEntries(folder), std::vector<std::string>{"image.ppm"}) << "the next save left a stray";
    }
    if (unset != 0) {
      std::printf("skipped %s: /proc cannot be unmounted in a mount namespace here\n", c.name);
      continue;
    }
    std::printf("%s: %d of %d kills left a temporary file, removed by the next save\n", c.name, strays, c.rounds);
  }
}

// The memory cgroup `name` limited to `bytes`, made for one test and
// removed when it ends (needs root and a memory controller).
class MemoryLimit {
 public:
  MemoryLimit(const std::string& name, long long bytes) {
    for (const auto& [folder, limitFile] :
         {std::pair{"/sys/fs/cgroup/memory", "memory.limit_in_bytes"}, std::pair{"/sys/fs/cgroup", "memory.max"}}) {
      const fs::path group = fs::path(folder) / name;
      if (mkdir(group.c_str(), 0755) != 0) continue;
      std::ofstream limit(group / limitFile);
      limit << bytes << "\n";
      if (limit.flush()) {
        group_ = group;
        return;
      }
      rmdir(group.c_str());
    }
  }
  ~MemoryLimit() {
    if (!group_.empty()) rmdir(group_.c_str());
  }
  MemoryLimit(const MemoryLimit&) = delete;
  MemoryLimit& operator=(const MemoryLimit&) = delete;
  bool made() const { return !group_.empty(); }
  // Moves the calling process into the group.
  bool Join() const {
    std::ofstream procs(group_ / "cgroup.procs");
    procs << getpid() << "\n";
    return static_cast<bool>(procs.flush());
  }

 private:
  fs::path group_;
};

// A 48 MiB image saved under a memory limit of 40 MiB (the image's pixels
// are the test's, counted outside the limit): a plain save fits, and so
// does a save in place over a file with another name, which holds no
// second copy of the image in memory.
TEST_F(SaveLinux, AnInPlaceSaveFitsTheMemoryAPlainOneFits) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a memory cgroup";
  MemoryLimit limit("qelpnm-" + std::to_string(getpid()), 40ll << 20);
  if (!limit.made()) GTEST_SKIP() << "no memory cgroup can be made here";
  const TestImage image = PatternImage(4096, 4096, 24, 15);
  struct Case {
    const char* name;
    bool otherName;
  };
  for (const Case& c : {Case{"a plain save", false}, Case{"in place over a file with another name", true}}) {
    SCOPED_TRACE(c.name);
    const HostPath folder = MakeTestFolder(u"memory-limit");
    const HostPath target = InFolder(folder, u"image.ppm");
    WriteFileBytes(target, kOriginal);
    if (c.otherName) {
      ASSERT_EQ(link(PathText(target).c_str(), PathText(InFolder(folder, u"other.ppm")).c_str()), 0);
    }
    const struct stat before = [&] {
      struct stat status {};
      stat(PathText(target).c_str(), &status);
      return status;
    }();
    const std::int32_t result =
        InChild([&]() -> std::int32_t { return limit.Join() ? SaveImage(image, target) : kChildCannotSetUp; });
    if (result == kChildCannotSetUp) GTEST_SKIP() << "cannot join the memory cgroup";
    if (!c.otherName && result != ResultOk) GTEST_SKIP() << "a plain save does not fit the limit here: " << result;
    EXPECT_NE(result, -1) << "the save was killed";
    EXPECT_EQ(result, ResultOk);
    struct stat after {};
    ASSERT_EQ(stat(PathText(target).c_str(), &after), 0);
    const std::string header = "P6\n# https://" PNM_WEB_ADDRESS "\n4096 4096\n255\n";
    EXPECT_EQ(after.st_size, static_cast<off_t>(header.size() + image.pixels.size()));
    if (c.otherName) {
      EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced, not written in place";
    }
    std::error_code error;
    fs::remove_all(FileSystemPath(folder), error);
  }
}

// The tests below see or steer the module's system calls through the
// library SaveCallShim.c, preloaded by the save_calls test; they are left
// out of the suites that ctest discovers.
class SaveCalls : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    if (dlsym(RTLD_DEFAULT, "pnm_save_call_shim_loaded") == nullptr)
      GTEST_SKIP() << "runs only under the save_calls test, which preloads SaveCallShim.so";
  }
  void TearDown() override {
    unsetenv("PNM_SHIM_LOG");
    unsetenv("PNM_SHIM_KILL");
    unsetenv("PNM_SHIM_SWAP");
    unsetenv("PNM_SHIM_WRITEV");
  }
};

std::vector<std::string> LinesOf(const HostPath& file) {
  std::ifstream in(FileSystemPath(file));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A name made or replaced is durable only once its folder is synced: the
// save syncs the folder after its last link or rename, before it returns.
TEST_F(SaveCalls, SyncsTheFolderAfterTheNewName) {
  struct Case {
    const char* name;
    bool existing;
  };
  for (const Case& c : {Case{"a new file", false}, Case{"a replacement", true}}) {
    SCOPED_TRACE(c.name);
    const HostPath folder = MakeTestFolder(u"synced");
    const HostPath target = InFolder(folder, u"image.ppm");
    if (c.existing) WriteFileBytes(target, kOriginal);
    const HostPath log = TestPath(u"save-calls.log");
    std::error_code error;
    fs::remove(FileSystemPath(log), error);
    setenv("PNM_SHIM_LOG", PathText(log).c_str(), 1);
    EXPECT_EQ(SaveImage(PatternImage(8, 4, 24, 16), target), ResultOk);
    unsetenv("PNM_SHIM_LOG");
    struct stat status {};
    ASSERT_EQ(stat(PathText(folder).c_str(), &status), 0);
    const std::vector<std::string> lines = LinesOf(log);
    const std::string named = c.existing ? "rename" : "link";
    const auto last = std::find(lines.rbegin(), lines.rend(), named);
    ASSERT_NE(last, lines.rend()) << "no " << named << " in " << testing::PrintToString(lines);
    EXPECT_NE(std::find(lines.rbegin(), last, "fsync-folder " + std::to_string(status.st_ino)), last)
        << "the folder is not synced after the " << named << ": " << testing::PrintToString(lines);
  }
}

// A save killed between the link of its new file to a temporary name and
// the rename over the target (and a named one before its rename) leaves
// that file, whole; the next save in the folder removes it.
TEST_F(SaveCalls, AFileLeftByAKillIsRemovedByTheNextSave) {
  struct Case {
    const char* name;
    const char* kill;
    bool named;
  };
  const Case cases[] = {
      {"unnamed, right after the link", "after-link", false},
      {"unnamed, right before the rename", "before-rename", false},
      {"named, right before the rename", "before-rename", true},
  };
  const TestImage image = PatternImage(16, 8, 24, 17);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HostPath folder = MakeTestFolder(u"killed-at");
    const HostPath target = InFolder(folder, u"image.ppm");
    WriteFileBytes(target, kOriginal);
    const std::int32_t result = InChild([&]() -> std::int32_t {
      if (c.named && !HideProc()) return kChildCannotSetUp;
      setenv("PNM_SHIM_KILL", c.kill, 1);
      return SaveImage(image, target);
    });
    if (result == kChildCannotSetUp) {
      std::printf("skipped %s: /proc cannot be unmounted in a mount namespace here\n", c.name);
      continue;
    }
    EXPECT_EQ(result, -1) << "the save was not killed";
    EXPECT_EQ(ReadFileBytes(target), kOriginal);
    EXPECT_EQ(FolderEntries(folder).size(), 2u) << "no temporary file left by the kill";
    EXPECT_EQ(SaveImage(image, target), ResultOk);
    EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"image.ppm"});
  }
}

// Another user holds every one of a user's fixed temporary names in a
// sticky folder that anyone may write (files, links, FIFOs, folders): the
// user's saves still succeed, under other names, and what a save killed
// right after its link left under such a name is removed by the next save.
TEST_F(SaveCalls, AnotherUserHoldingTheFixedNamesLeavesTheSweepOn) {
  TestUsers users;
  if (!users.problem().empty()) GTEST_SKIP() << users.problem();
  const HostPath folder = MakeOpenTestFolder("shared");
  ASSERT_EQ(chmod(PathText(folder).c_str(), 01777), 0);
  const HostPath target = InFolder(folder, u"image.ppm");
  WriteFileBytes(target, kOriginal);
  ASSERT_EQ(chown(PathText(target).c_str(), users.owner.uid, users.owner.gid), 0);
  const std::int32_t taken = InChild([&]() -> std::int32_t {
    if (!Become(users.member)) return kChildCannotSetUp;
    for (int attempt = 0; attempt < platform_shared::kFixedTemporaryNames; ++attempt) {
      const std::string name = PathText(folder) + "/" + FixedTemporaryName(users.owner.uid, attempt);
      const int kind = attempt % 4;
      const bool made = kind == 0   ? symlink("image.ppm", name.c_str()) == 0
                        : kind == 1 ? mkfifo(name.c_str(), 0666) == 0
                        : kind == 2 ? mkdir(name.c_str(), 0777) == 0
                                    : close(open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666)) == 0;
      if (!made) return -30;
    }
    return 0;
  });
  ASSERT_EQ(taken, 0) << "the other user could not take the names";
  const std::size_t held = FolderEntries(folder).size();
  const TestImage image = PatternImage(16, 8, 24, 19);
  const auto saveAsOwner = [&](const char* kill) {
    return InChild([&]() -> std::int32_t {
      if (!Become(users.owner)) return kChildCannotSetUp;
      if (kill != nullptr) setenv("PNM_SHIM_KILL", kill, 1);
      return SaveImage(image, target);
    });
  };
  EXPECT_EQ(saveAsOwner(nullptr), ResultOk);
  EXPECT_EQ(FolderEntries(folder).size(), held);
  EXPECT_EQ(saveAsOwner("after-link"), -1) << "the save was not killed";
  EXPECT_EQ(FolderEntries(folder).size(), held + 1) << "the kill left no file";
  EXPECT_EQ(saveAsOwner(nullptr), ResultOk);
  EXPECT_EQ(FolderEntries(folder).size(), held) << "the killed save's file stayed";
  RemoveOpenFolder(folder);
}

// The same, with the folder also holding twice as many names as a sweep
// lists, planted by the other user and named like temporary files: her
// saves go on, and what her killed save left under a random name, which
// her next saves may not reach in the listing, is removed by a save once
// the planted names are gone.
TEST_F(SaveCalls, AStrayBeyondTheListedEntriesIsRemovedByALaterSave) {
  TestUsers users;
  if (!users.problem().empty()) GTEST_SKIP() << users.problem();
  const HostPath folder = MakeOpenTestFolder("planted");
  const std::string folderName = PathText(folder);
  ASSERT_EQ(chmod(folderName.c_str(), 01777), 0);
  const HostPath target = InFolder(folder, u"image.ppm");
  WriteFileBytes(target, kOriginal);
  ASSERT_EQ(chown(PathText(target).c_str(), users.owner.uid, users.owner.gid), 0);
  constexpr int kPlanted = 2 * platform_shared::kListedEntries;
  const auto asOther = [&](bool planting) {
    return InChild([&]() -> std::int32_t {
      if (!Become(users.member)) return kChildCannotSetUp;
      for (int attempt = 0; planting && attempt < platform_shared::kFixedTemporaryNames; ++attempt)
        if (mkfifo((folderName + "/" + FixedTemporaryName(users.owner.uid, attempt)).c_str(), 0666) != 0) return -30;
      for (int i = 0; i < kPlanted; ++i) {
        char name[platform_shared::kTemporaryNameLength + 1]{};
        platform_shared::WriteTemporaryName(name, platform_shared::SplitMix64(static_cast<std::uint64_t>(i)) | 1);
        const std::string path = folderName + "/" + name;
        if (planting ? close(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666)) != 0 : unlink(path.c_str()) != 0)
          return -31;
      }
      return 0;
    });
  };
  ASSERT_EQ(asOther(true), 0) << "the other user could not plant the names";
  const std::size_t held = FolderEntries(folder).size();
  const TestImage image = PatternImage(16, 8, 24, 20);
  const auto saveAsOwner = [&](const char* kill) {
    return InChild([&]() -> std::int32_t {
      if (!Become(users.owner)) return kChildCannotSetUp;
      if (kill != nullptr) setenv("PNM_SHIM_KILL", kill, 1);
      return SaveImage(image, target);
    });
  };
  EXPECT_EQ(saveAsOwner("after-link"), -1) << "the save was not killed";
  ASSERT_EQ(FolderEntries(folder).size(), held + 1) << "the kill left no file";
  EXPECT_EQ(saveAsOwner(nullptr), ResultOk);
  EXPECT_EQ(saveAsOwner(nullptr), ResultOk);
  ASSERT_EQ(asOther(false), 0) << "the other user could not remove the names";
  EXPECT_EQ(saveAsOwner(nullptr), ResultOk);
  EXPECT_EQ(FolderEntries(folder).size(), held - kPlanted) << "the killed save's file stayed";
  EXPECT_EQ(ReadFileBytes(target), SavedBytes(16, 8, 20));
  RemoveOpenFolder(folder);
}

// A file with another name in a folder its group may write is written in
// place by its owner (the image made whole in a new file first, then
// copied over it); what a member of the group puts at its name before the
// open for that copy (a link to a private file of the owner's, or another
// file) is not written, nor is the file, and the save fails. Without the
// test users, the same by the test's own user.
TEST_F(SaveCalls, NothingPutAtTheNameOfAnInPlaceSaveIsWritten) {
  TestUsers users;
  const bool asUsers = users.problem().empty();
  if (!asUsers) std::printf("without the test users (%s): saved by this user\n", users.problem().c_str());
  struct Case {
    const char* name;
    bool link;
  };
  const Bytes secret = BytesOf("P5 1 1 255\n\x55");
  for (const Case& c : {Case{"a link to a private file", true}, Case{"another file", false}}) {
    SCOPED_TRACE(c.name);
    const HostPath folder = MakeOpenTestFolder("group");
    const HostPath privateFolder = MakeOpenTestFolder("private");
    const HostPath target = InFolder(folder, u"image.ppm");
    const HostPath otherName = InFolder(folder, u"other.ppm");
    const HostPath decoy = InFolder(folder, u"decoy");
    const HostPath secretFile = InFolder(privateFolder, u"private.ppm");
    WriteFileBytes(target, kOriginal);
    WriteFileBytes(secretFile, secret);
    ASSERT_EQ(link(PathText(target).c_str(), PathText(otherName).c_str()), 0);
    ASSERT_EQ(c.link ? symlink(PathText(secretFile).c_str(), PathText(decoy).c_str())
                     : link(PathText(secretFile).c_str(), PathText(decoy).c_str()),
              0);
    if (asUsers) {
      for (const HostPath& path : {folder, privateFolder, target, secretFile})
        ASSERT_EQ(chown(PathText(path).c_str(), users.owner.uid, users.group), 0);
      ASSERT_EQ(lchown(PathText(decoy).c_str(), users.member.uid, users.member.gid), 0);
      ASSERT_EQ(chmod(PathText(folder).c_str(), 02770), 0);
      ASSERT_EQ(chmod(PathText(privateFolder).c_str(), 0700), 0);
      ASSERT_EQ(chmod(PathText(target).c_str(), 0664), 0);
    }
    ASSERT_EQ(chmod(PathText(secretFile).c_str(), 0600), 0);
    const std::string swap = PathText(decoy) + "\t" + PathText(target);
    const std::int32_t result = InChild([&]() -> std::int32_t {
      if (asUsers && !Become(users.owner)) return kChildCannotSetUp;
      setenv("PNM_SHIM_SWAP", swap.c_str(), 1);
      const std::int32_t saved = SaveImage(PatternImage(8, 4, 24, 18), target);
      return getenv("PNM_SHIM_SWAP") != nullptr ? -21 : saved;
    });
    ASSERT_NE(result, kChildCannotSetUp) << "cannot become the test user";
    EXPECT_NE(result, -21) << "the save never opened a file for writing in place";
    EXPECT_EQ(result, ResultEncodeFailed);
    EXPECT_EQ(ReadFileBytes(secretFile), secret);
    EXPECT_EQ(ReadFileBytes(otherName), kOriginal);
    RemoveOpenFolder(folder);
    RemoveOpenFolder(privateFolder);
  }
}

// The images whose lines the save writes straight to the file, a block of
// lines a call, the header with the first: a bitmap copied (index 1
// black) and inverted (index 1 white), more than one block each, and
// pixmaps from 24 and 8 bits.
struct StraightCase {
  const char* name;
  std::int32_t width, height, bpp;
  Bytes palette;  // empty: SaveImage's grey ramp
};

const StraightCase kStraightCases[] = {
    {"P4 copied", 8192, 600, 1, BytesOf("\xFF\xFF\xFF\x00\x00\x00")},
    {"P4 inverted", 8192, 600, 1, BytesOf("\x00\x00\x00\xFF\xFF\xFF")},
    {"P6 from 24 bits", 700, 300, 24, {}},
    {"P6 from 8 bits", 700, 300, 8, {}},
};

std::int32_t SaveStraightCase(const StraightCase& c, const HostPath& target) {
  const TestImage image = PatternImage(c.width, c.height, c.bpp, 19);
  if (c.palette.empty()) return SaveImage(image, target);
  return Module().encodeFormat(target.c_str(), &image.info, image.pixels.data(), c.palette.data());
}

// A write the system takes only in part, or interrupts before it takes
// anything, is asked again for the rest: the file is the same to the byte
// as one written in whole calls.
TEST_F(SaveCalls, WritesTakenInPartOrInterruptedMakeTheSameFile) {
  for (const StraightCase& c : kStraightCases) {
    SCOPED_TRACE(c.name);
    const HostPath folder = MakeTestFolder(u"straight");
    const HostPath whole = InFolder(folder, u"whole.pnm");
    const HostPath cut = InFolder(folder, u"cut.pnm");
    ASSERT_EQ(SaveStraightCase(c, whole), ResultOk);
    const HostPath log = TestPath(u"save-writes.log");
    std::error_code error;
    fs::remove(FileSystemPath(log), error);
    setenv("PNM_SHIM_LOG", PathText(log).c_str(), 1);
    setenv("PNM_SHIM_WRITEV", "short", 1);
    EXPECT_EQ(SaveStraightCase(c, cut), ResultOk);
    unsetenv("PNM_SHIM_WRITEV");
    unsetenv("PNM_SHIM_LOG");
    const std::vector<std::string> lines = LinesOf(log);
    for (const char* seen : {"writev-interrupted", "writev-short"})
      EXPECT_NE(std::find(lines.begin(), lines.end(), seen), lines.end()) << "no " << seen << " in the save";
    EXPECT_TRUE(ReadFileBytes(cut) == ReadFileBytes(whole)) << "the file written in parts differs";
  }
}

// A write that fails midway (the disk or a quota full, the file too large)
// fails the save, 405, wherever it falls: inside a block, right at the end
// of one (the next call takes nothing), in the last. The original is left
// as it was, and nothing beside it.
TEST_F(SaveCalls, AWriteThatFailsMidwayFailsTheSaveAndLeavesTheOriginal) {
  const std::size_t bitmapHeader = std::string("P4\n# https://" PNM_WEB_ADDRESS "\n8192 600\n").size();
  const std::size_t bitmapLength = bitmapHeader + 1024 * 600;
  struct Case {
    const char* name;
    const StraightCase& image;
    const char* error;
    std::size_t offset;
  };
  const Case cases[] = {
      {"P4, inside the first block", kStraightCases[0], "ENOSPC", 100000},
      {"P4, at the end of the first block", kStraightCases[1], "EDQUOT", bitmapHeader + 256 * 1024},
      {"P4, in the last block", kStraightCases[0], "EFBIG", bitmapLength - 5},
      {"P6, in the second block", kStraightCases[2], "ENOSPC", 300000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HostPath folder = MakeTestFolder(u"failing");
    const HostPath target = InFolder(folder, u"image.pnm");
    WriteFileBytes(target, kOriginal);
    const std::string mode = std::string("fail ") + c.error + " " + std::to_string(c.offset);
    setenv("PNM_SHIM_WRITEV", mode.c_str(), 1);
    EXPECT_EQ(SaveStraightCase(c.image, target), ResultEncodeFailed);
    unsetenv("PNM_SHIM_WRITEV");
    EXPECT_EQ(ReadFileBytes(target), kOriginal) << "the original changed";
    EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"image.pnm"});
  }
}

}  // namespace
