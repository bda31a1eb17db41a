// The save's cases on a real file system mounted for the test (native, run
// by tests/file-systems.sh, which mounts each one from a file, points
// PNM_FS_FOLDER at it, names it in PNM_FS_NAME and preloads the save-call
// shim): a new file, a replacement, a link, both in-place ways, a kill at
// the link and before the rename, a full disk, room that runs out at the
// margins where in-place saves once tore (a btrfs quota among them), no
// room for even an empty file, a clone refused midway, and racing saves.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ModuleUnderTest.h"
#include "PlatformShared.h"
#include "LinuxSaveFixtures.h"
#include "SaveFixtures.h"

namespace {

namespace fs = std::filesystem;

class FileSystem : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    const char* folder = std::getenv("PNM_FS_FOLDER");
    const char* name = std::getenv("PNM_FS_NAME");
    if (folder == nullptr || name == nullptr) GTEST_SKIP() << "run by tests/file-systems.sh on a mounted file system";
    root_ = folder;
    name_ = name;
  }
  bool Is(const char* name) const { return name_ == name; }
  bool RewritesToNewBlocks() const { return Is("btrfs") || Is("overlay-btrfs"); }
  bool Clones() const { return RewritesToNewBlocks() || Is("xfs") || Is("overlay-xfs"); }
  // Where a rewrite straight over the target is refused before it starts:
  // where overwrites go to new blocks, whose room cannot be made sure of,
  // and on an overlay, whose upper layer's kind is hidden.
  bool StraightOverRefused() const { return RewritesToNewBlocks() || name_.rfind("overlay", 0) == 0; }

  // A folder of this case's own on the mounted file system.
  HostPath Folder(const std::string& name) const {
    const fs::path folder =
        root_ / (std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + name);
    std::error_code error;
    fs::remove_all(folder, error);
    fs::create_directory(folder, error);
    EXPECT_FALSE(error) << "cannot make " << folder << ": " << error.message();
    chmod(folder.c_str(), 0755);
    return HostPathOfUtf8(folder.string());
  }

  fs::path root_;
  std::string name_;
};

std::string Text(const HostPath& path) { return FileSystemPath(path).string(); }

// The bytes a save of `image` gives, saved on the checkout's own disk.
Bytes SavedBytes(const TestImage& image, const std::u16string& name) {
  const HostPath path = TestPath(name);
  EXPECT_EQ(SaveImage(image, path), ResultOk);
  return ReadFileBytes(path);
}

std::uint64_t FreeBytes(const fs::path& folder) {
  struct statvfs status {};
  if (statvfs(folder.c_str(), &status) != 0) return 0;
  return std::uint64_t{status.f_bavail} * status.f_frsize;
}

// Where the file's first block lies on the disk (0 when it cannot be
// told): a clone gives the target the blocks of the file cloned, a copy
// keeps its own.
std::uint64_t FirstBlockOf(const std::string& name) {
  const int descriptor = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor == -1) return 0;
  alignas(fiemap) unsigned char request[sizeof(fiemap) + sizeof(fiemap_extent)]{};
  auto* map = reinterpret_cast<fiemap*>(request);
  map->fm_length = ~std::uint64_t{0};
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = 1;
  const bool mapped = ioctl(descriptor, FS_IOC_FIEMAP, map) == 0 && map->fm_mapped_extents == 1;
  close(descriptor);
  return mapped ? map->fm_extents[0].fe_physical : 0;
}

// Leaves about `room` bytes free on the file system of `folder` with a
// filler file there (claimed with fallocate where the file system has it,
// else written), synced so that the file system counts it.
bool LeaveFree(const fs::path& folder, std::uint64_t room) {
  const fs::path filler = folder / "filler";
  const int descriptor = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (descriptor == -1) return false;
  std::vector<char> zeros(1 << 20);
  off_t length = 0;
  for (int round = 0; round < 8; ++round) {
    syncfs(descriptor);
    const std::uint64_t free = FreeBytes(folder);
    if (free <= room + room / 8) break;
    off_t grow = static_cast<off_t>(free - room);
    while (grow >= 4096 && fallocate(descriptor, 0, length, grow) != 0 && errno == ENOSPC) grow /= 2;
    if (grow >= 4096 && fallocate(descriptor, 0, length, grow) == 0) {
      length += grow;
      continue;
    }
    // No fallocate here: written, a megabyte at a time.
    for (off_t left = grow; left > 0;) {
      const auto chunk = static_cast<std::size_t>(std::min<off_t>(left, static_cast<off_t>(zeros.size())));
      const ssize_t put = pwrite(descriptor, zeros.data(), chunk, length);
      if (put <= 0) break;
      length += put;
      left -= put;
    }
  }
  syncfs(descriptor);
  close(descriptor);
  return true;
}

// Leaves `room` bytes free, to within a block, on the file system of
// `folder`: LeaveFree's filler grown, or cut back where the file system
// took more than was claimed, until the free room is as asked.
bool LeaveExactlyFree(const fs::path& folder, std::uint64_t room) {
  if (!LeaveFree(folder, room)) return false;
  const fs::path filler = folder / "filler";
  const int descriptor = open(filler.c_str(), O_WRONLY | O_CLOEXEC);
  if (descriptor == -1) return false;
  struct statvfs status {};
  if (statvfs(folder.c_str(), &status) != 0) return false;
  const auto block = static_cast<std::uint64_t>(status.f_frsize);
  std::vector<char> zeros(1 << 20);
  for (int round = 0; round < 32; ++round) {
    syncfs(descriptor);
    const std::uint64_t free = FreeBytes(folder);
    struct stat file {};
    fstat(descriptor, &file);
    if (free + block <= room) {
      const auto cut = static_cast<off_t>((room - free + block - 1) / block * block);
      if (ftruncate(descriptor, file.st_size > cut ? file.st_size - cut : 0) != 0) break;
      continue;
    }
    if (free < room + block) break;
    auto grow = static_cast<off_t>((free - room) / block * block);
    // The file system may take blocks of its own for the claim: less then.
    while (grow > static_cast<off_t>(block) && fallocate(descriptor, 0, file.st_size, grow) != 0 && errno == ENOSPC)
      grow = (grow / 2 + static_cast<off_t>(block) - 1) / static_cast<off_t>(block) * static_cast<off_t>(block);
    if (fallocate(descriptor, 0, file.st_size, grow) == 0 || errno == ENOSPC) continue;
    for (off_t left = grow, at = file.st_size; left > 0;) {
      const ssize_t put =
          pwrite(descriptor, zeros.data(), static_cast<std::size_t>(std::min<off_t>(left, 1 << 20)), at);
      if (put <= 0) break;
      left -= put;
      at += put;
    }
  }
  syncfs(descriptor);
  close(descriptor);
  return true;
}

// Makes `copy` share every block of `original`, as cp --reflink does; false
// where the file system has no clones.
bool ReflinkCopy(const std::string& original, const std::string& copy) {
  const int from = open(original.c_str(), O_RDONLY | O_CLOEXEC);
  const int to = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const bool cloned = from != -1 && to != -1 && ioctl(to, FICLONE, from) == 0;
  if (from != -1) close(from);
  if (to != -1) close(to);
  if (!cloned) unlink(copy.c_str());
  return cloned;
}

// The save in a child process; `asAnotherUser` saves as a user who may
// write the target but not its folder, so that the folder takes no new
// file (kChildCannotSetUp where the file system keeps no such folder).
std::int32_t SaveInChild(const TestImage& image, const HostPath& target, const HostPath& folder, bool asAnotherUser) {
  return InChild([&]() -> std::int32_t {
    if (asAnotherUser && (setgid(65534) != 0 || setuid(65534) != 0 || access(Text(target).c_str(), W_OK) != 0 ||
                          access(Text(folder).c_str(), W_OK) == 0))
      return kChildCannotSetUp;
    return SaveImage(image, target);
  });
}

// What a save that ran short of room left: every byte of the target is the
// new image's with 0, or the old one's with 405; a second name shows the
// same file and a reflink copy the old image still. Printed line by line,
// so that a run shows each file system's answers.
void ExpectWholeAfterShortage(const std::string& what, std::int32_t result, const HostPath& target,
                              const Bytes& expected, const Bytes& original, const HostPath* secondName,
                              const HostPath* copy) {
  const Bytes now = ReadFileBytes(target);
  std::printf("%s: code %d, %s\n", what.c_str(), result,
              now == expected   ? "the new image"
              : now == original ? "the old image"
                                : "TORN");
  EXPECT_TRUE(now == expected || now == original) << what << ": the file is torn, code " << result;
  EXPECT_TRUE(result == ResultOk || result == ResultEncodeFailed) << what << ": code " << result;
  if (result == ResultOk) {
    EXPECT_EQ(now, expected) << what << ": saved, but not the new image";
  } else {
    EXPECT_EQ(now, original) << what << ": 405, but not the old image byte for byte";
  }
  if (secondName != nullptr) {
    EXPECT_EQ(ReadFileBytes(*secondName), now) << what << ": the other name differs";
  }
  if (copy != nullptr) {
    EXPECT_EQ(ReadFileBytes(*copy), original) << what << ": the reflink copy changed";
  }
}

// Every way of a save, each onto an original of its own: the new image
// whole at the name, nothing else left, a link still a link, a second
// name showing the new image too, the old file's mode, owner and names kept.
TEST_F(FileSystem, EveryWayOfASaveGivesTheNewImage) {
  enum class Way { NewFile, Replacement, ThroughALink, SecondName, FolderTakesNoNewFile };
  // The originals: of the image's length, longer (the clone then ends in a
  // partial block short of the old end) and shorter.
  const Bytes originals[] = {SavedBytes(PatternImage(200, 300, 24, 32), u"original.ppm"),
                             SavedBytes(PatternImage(333, 211, 24, 32), u"longer.ppm"),
                             SavedBytes(PatternImage(100, 77, 24, 32), u"shorter.ppm")};
  struct Case {
    const char* name;
    Way way;
    int original;
  };
  const Case cases[] = {{"a new file", Way::NewFile, 0},
                        {"a replacement", Way::Replacement, 0},
                        {"through a symbolic link", Way::ThroughALink, 0},
                        {"in place, a file with a second name", Way::SecondName, 0},
                        {"in place, a longer file with a second name", Way::SecondName, 1},
                        {"in place, a shorter file with a second name", Way::SecondName, 2},
                        {"in place, a folder that takes no new file", Way::FolderTakesNoNewFile, 0},
                        {"in place, a longer file in a folder that takes no new file", Way::FolderTakesNoNewFile, 1}};
  const TestImage image = PatternImage(300, 200, 24, 31);
  const Bytes expected = SavedBytes(image, u"expected.ppm");
  for (const Case& c : cases) {
    const Bytes& original = originals[c.original];
    SCOPED_TRACE(name_ + ", " + c.name);
    const HostPath folder = Folder("way");
    const HostPath target = InFolder(folder, u"image.ppm");
    HostPath saved = target;
    std::vector<std::string> left = {"image.ppm"};
    if (c.way != Way::NewFile) WriteFileBytes(target, original);
    if (c.way == Way::ThroughALink) {
      saved = InFolder(folder, u"link.ppm");
      if (symlink("image.ppm", Text(saved).c_str()) != 0) {
        std::printf("skipped on %s, %s: no symbolic links (%s)\n", name_.c_str(), c.name, std::strerror(errno));
        continue;
      }
      left = {"image.ppm", "link.ppm -> image.ppm"};
    }
    if (c.way == Way::SecondName) {
      if (link(Text(target).c_str(), Text(InFolder(folder, u"other.ppm")).c_str()) != 0) {
        std::printf("skipped on %s, %s: no hard links (%s)\n", name_.c_str(), c.name, std::strerror(errno));
        continue;
      }
      left = {"image.ppm", "other.ppm"};
    }
    // The file the user had keeps its mode, owner, group and names; a mode
    // of its own shows that the save copied it, not that the mask gave it.
    if (c.way != Way::NewFile) chmod(Text(target).c_str(), c.way == Way::FolderTakesNoNewFile ? 0666 : 0640);
    struct stat before {};
    const bool hadFile = c.way != Way::NewFile && stat(Text(target).c_str(), &before) == 0;
    std::int32_t result = 0;
    if (c.way == Way::FolderTakesNoNewFile) {
      result = InChild([&]() -> std::int32_t {
        if (setgid(65534) != 0 || setuid(65534) != 0 || access(Text(target).c_str(), W_OK) != 0 ||
            access(Text(folder).c_str(), W_OK) == 0)
          return kChildCannotSetUp;
        return SaveImage(image, saved);
      });
      if (result == kChildCannotSetUp) {
        std::printf(
            "skipped on %s, %s: the file system does not keep a folder closed to another user who may "
            "write the file\n",
            name_.c_str(), c.name);
        continue;
      }
    } else {
      result = SaveImage(image, saved);
    }
    if (c.way == Way::FolderTakesNoNewFile && StraightOverRefused()) {
      // No room for a rewrite straight over the target can be made sure of.
      EXPECT_EQ(result, ResultEncodeFailed);
      EXPECT_EQ(ReadFileBytes(target), original) << "the target changed";
      continue;
    }
    EXPECT_EQ(result, ResultOk);
    EXPECT_EQ(ReadFileBytes(target), expected) << "the target does not hold the new image";
    if (c.way == Way::SecondName) {
      EXPECT_EQ(ReadFileBytes(InFolder(folder, u"other.ppm")), expected);
    }
    struct stat after {};
    if (hadFile && stat(Text(target).c_str(), &after) == 0) {
      EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777) << "the mode changed";
      EXPECT_EQ(after.st_uid, before.st_uid) << "the owner changed";
      EXPECT_EQ(after.st_gid, before.st_gid) << "the group changed";
      EXPECT_EQ(after.st_nlink, before.st_nlink) << "the file's names changed";
    }
    EXPECT_EQ(FolderEntries(folder), left);
  }
}

// A save killed right after its new file got a temporary name, or right
// before the rename over the target, leaves the old file whole and one
// file beside it, which the next save removes. Where the file system has
// no unnamed files there is no link: the first save then simply ends.
TEST_F(FileSystem, AKilledSavesFileIsRemovedByTheNextSave) {
  const TestImage image = PatternImage(64, 32, 24, 33);
  const Bytes original = SavedBytes(PatternImage(32, 64, 24, 34), u"original.ppm");
  ASSERT_NE(dlsym(RTLD_DEFAULT, "pnm_save_call_shim_loaded"), nullptr) << "the save-call shim is not preloaded";
  for (const char* kill : {"after-link", "before-rename"}) {
    SCOPED_TRACE(name_ + ", killed " + kill);
    const HostPath folder = Folder("killed");
    const HostPath target = InFolder(folder, u"image.ppm");
    WriteFileBytes(target, original);
    const std::int32_t result = InChild([&] {
      setenv("PNM_SHIM_KILL", kill, 1);
      return SaveImage(image, target);
    });
    if (result == ResultOk && std::strcmp(kill, "after-link") == 0) {
      std::printf("on %s no save is killed %s: it has no unnamed files, so no link is made\n", name_.c_str(), kill);
    } else {
      EXPECT_EQ(result, -1) << "the save was not killed";
      EXPECT_EQ(ReadFileBytes(target), original);
      EXPECT_EQ(FolderEntries(folder).size(), 2u) << "no file left by the kill";
    }
    EXPECT_EQ(SaveImage(image, target), ResultOk);
    EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"image.ppm"});
  }
}

// A disk with little room: the old file whole with 405, or the new one
// whole with 0, never a mix; where an overwrite takes new blocks (btrfs)
// or an overlay hides what its upper layer does, a rewrite straight over
// the target is refused before a byte changes, and where the file system
// clones, a file with a second name, its image made whole beside it, is
// cloned in with no more room than that copy took.
TEST_F(FileSystem, LittleRoomLeavesTheOldFileOrTheNewOneWhole) {
  enum class Way { Replacement, SecondName, FolderTakesNoNewFile };
  struct Case {
    const char* name;
    Way way;
    double room;  // free room left, in image lengths
  };
  const Case cases[] = {
      {"a replacement, room for half the image", Way::Replacement, 0.5},
      {"a replacement, room for three", Way::Replacement, 3},
      {"a second name, room for half the image", Way::SecondName, 0.5},
      {"a second name, room for one and a half", Way::SecondName, 1.5},
      {"a second name, room for three", Way::SecondName, 3},
      {"no new file, room for half the image", Way::FolderTakesNoNewFile, 0.5},
      {"no new file, room for three", Way::FolderTakesNoNewFile, 3},
  };
  const TestImage image = PatternImage(1000, 700, 24, 35);
  const TestImage old = PatternImage(1000, 700, 24, 36);  // the same length
  const Bytes expected = SavedBytes(image, u"expected.ppm");
  const Bytes original = SavedBytes(old, u"original.ppm");
  for (const Case& c : cases) {
    const auto room = static_cast<std::uint64_t>(c.room * static_cast<double>(expected.size()));
    SCOPED_TRACE(name_ + ", " + c.name);
    const HostPath folder = Folder("room");
    const HostPath target = InFolder(folder, u"image.ppm");
    WriteFileBytes(target, original);
    if (c.way == Way::SecondName && link(Text(target).c_str(), Text(InFolder(folder, u"other.ppm")).c_str()) != 0) {
      std::printf("skipped on %s, %s: no hard links\n", name_.c_str(), c.name);
      continue;
    }
    chmod(Text(target).c_str(), 0666);
    const std::uint64_t oldBlock = FirstBlockOf(Text(target));
    ASSERT_TRUE(LeaveFree(FileSystemPath(folder), room));
    const std::uint64_t free = FreeBytes(FileSystemPath(folder));
    const std::int32_t result = SaveInChild(image, target, folder, c.way == Way::FolderTakesNoNewFile);
    fs::remove(FileSystemPath(InFolder(folder, u"filler")));
    if (result == kChildCannotSetUp) {
      std::printf("skipped on %s, %s: no folder closed to another user here\n", name_.c_str(), c.name);
      continue;
    }
    const Bytes now = ReadFileBytes(target);
    const bool cloned =
        c.way == Way::SecondName && result == ResultOk && oldBlock != 0 && FirstBlockOf(Text(target)) != oldBlock;
    std::printf("%s, %s: %llu bytes free, code %d, %s%s\n", name_.c_str(), c.name,
                static_cast<unsigned long long>(free), result,
                now == expected   ? "the new image"
                : now == original ? "the old image"
                                  : "A MIX",
                cloned ? ", cloned in" : "");
    std::vector<std::string> left = {"image.ppm"};
    if (c.way == Way::SecondName) left.push_back("other.ppm");
    EXPECT_EQ(FolderEntries(folder), left);
    if (c.way == Way::SecondName && result == ResultOk && Clones()) {
      EXPECT_TRUE(cloned) << "the image was copied over the file, not cloned in";
    }
    ASSERT_TRUE(now == expected || now == original) << "the file is torn";
    EXPECT_EQ(result == ResultOk, now == expected) << "code " << result;
    EXPECT_TRUE(result == ResultOk || result == ResultEncodeFailed) << "code " << result;
    const bool refused = c.way == Way::FolderTakesNoNewFile && StraightOverRefused();
    if (free >= 3 * expected.size() && !refused) {
      EXPECT_EQ(result, ResultOk) << "room enough, and the save failed";
    }
    if (refused) {
      EXPECT_EQ(result, ResultEncodeFailed) << "a rewrite straight over that no room can be made sure of was begun";
    }
    if (c.way == Way::SecondName && free >= expected.size() + expected.size() / 4 && free < 2 * expected.size() &&
        Clones()) {
      EXPECT_EQ(result, ResultOk) << "the image was not cloned in";
    }
  }
}

// The room beyond the image at which in-place saves once tore: the margins
// of a tail block, of its metadata, and of a shared tail on XFS.
constexpr std::uint64_t kMarginsKiB[] = {0, 2, 4, 6, 8, 24};

// The in-place ways, with room for the image and a few KiB more, under an
// image shorter than the old file that does not end on a block boundary
// (the whole blocks of a clone then need a tail of their own): with the
// image made whole beside the target first (a second name), or straight
// over it (a folder that takes no new file), each also with the target's
// blocks shared with a reflink copy, which writing over them must unshare.
// However the room runs out, the target is the new image whole with 0 or
// the old one byte for byte with 405; with room to spare the save succeeds,
// but straight over a file system that writes overwrites to new blocks,
// where no room can be made sure of and the save is refused before it
// starts.
TEST_F(FileSystem, NoRoomInPlaceChangesNoByte) {
  if (Is("ntfs") || Is("exfat")) {
    std::printf(
        "not run on %s: its files are filled by writing through FUSE, too slowly for a table of margins; "
        "it has no clones, and LittleRoomLeavesTheOldFileOrTheNewOneWhole covers its room\n",
        name_.c_str());
    return;
  }
  enum class Way { SecondName, FolderTakesNoNewFile };
  struct Case {
    const char* name;
    Way way;
    bool reflinkCopy;
  };
  const Case cases[] = {{"a second name", Way::SecondName, false},
                        {"a second name, blocks shared with a reflink copy", Way::SecondName, true},
                        {"no new file", Way::FolderTakesNoNewFile, false},
                        {"no new file, blocks shared with a reflink copy", Way::FolderTakesNoNewFile, true}};
  const Bytes expected = SavedBytes(PatternImage(998, 1000, 24, 37), u"expected.ppm");
  const Bytes original = SavedBytes(PatternImage(1000, 1000, 24, 38), u"original.ppm");
  ASSERT_LT(expected.size(), original.size());
  ASSERT_NE(expected.size() % 4096, 0u);
  const TestImage image = PatternImage(998, 1000, 24, 37);
  std::vector<std::uint64_t> margins;
  for (const std::uint64_t kib : kMarginsKiB) margins.push_back(kib << 10);
  margins.push_back(2 * expected.size());  // room to spare
  for (const Case& c : cases) {
    for (const std::uint64_t margin : margins) {
      const std::string what = name_ + ", " + c.name + ", room for the image and " + std::to_string(margin) + " bytes";
      SCOPED_TRACE(what);
      const HostPath folder = Folder("margin");
      const HostPath target = InFolder(folder, u"image.ppm");
      const HostPath other = InFolder(folder, u"other.ppm");
      const HostPath copy = InFolder(folder, u"copy.ppm");
      WriteFileBytes(target, original);
      if (c.way == Way::SecondName && link(Text(target).c_str(), Text(other).c_str()) != 0) {
        std::printf("skipped on %s, %s: no hard links\n", name_.c_str(), c.name);
        break;
      }
      if (c.reflinkCopy && !ReflinkCopy(Text(target), Text(copy))) {
        std::printf("skipped on %s, %s: no clones\n", name_.c_str(), c.name);
        break;
      }
      chmod(Text(target).c_str(), 0666);
      ASSERT_TRUE(LeaveExactlyFree(FileSystemPath(folder), expected.size() + margin));
      const std::uint64_t free = FreeBytes(FileSystemPath(folder));
      const std::int32_t result = SaveInChild(image, target, folder, c.way == Way::FolderTakesNoNewFile);
      fs::remove(FileSystemPath(InFolder(folder, u"filler")));
      if (result == kChildCannotSetUp) {
        std::printf("skipped on %s, %s: no folder closed to another user here\n", name_.c_str(), c.name);
        break;
      }
      ExpectWholeAfterShortage(what + " (" + std::to_string(free) + " free)", result, target, expected, original,
                               c.way == Way::SecondName ? &other : nullptr, c.reflinkCopy ? &copy : nullptr);
      if (margin >= expected.size() && !(c.way == Way::FolderTakesNoNewFile && StraightOverRefused())) {
        EXPECT_EQ(result, ResultOk) << "room to spare, and the save failed";
      }
      if (c.way == Way::FolderTakesNoNewFile && StraightOverRefused()) {
        EXPECT_EQ(result, ResultEncodeFailed) << "a rewrite straight over that no room can be made sure of was begun";
      }
    }
  }
}

// A clone refused at a later step, as where the file system's bookkeeping
// for it runs out midway (the save-call shim refuses the clone of the last
// partial block of a shorter image, after its whole blocks are in and the
// target cut): the snapshot of the target taken first is cloned back, and
// the target is the old one byte for byte with 405. Where the file system
// does not clone, the image is copied and saved.
TEST_F(FileSystem, ACloneRefusedMidwayIsUndone) {
  const Bytes expected = SavedBytes(PatternImage(998, 100, 24, 43), u"expected.ppm");
  const Bytes original = SavedBytes(PatternImage(1000, 100, 24, 44), u"original.ppm");
  ASSERT_NE(expected.size() % 4096, 0u);
  const HostPath folder = Folder("clone-refused");
  const HostPath target = InFolder(folder, u"image.ppm");
  const HostPath other = InFolder(folder, u"other.ppm");
  WriteFileBytes(target, original);
  if (link(Text(target).c_str(), Text(other).c_str()) != 0) {
    std::printf("not run on %s: no hard links\n", name_.c_str());
    return;
  }
  const std::int32_t result = InChild([&] {
    setenv("PNM_SHIM_FAIL_CLONE", "last-block", 1);
    return SaveImage(PatternImage(998, 100, 24, 43), target);
  });
  ExpectWholeAfterShortage(name_ + ", the last block's clone refused", result, target, expected, original, &other,
                           nullptr);
  if (Clones()) {
    EXPECT_EQ(result, ResultEncodeFailed) << "the refused clone was not seen";
  }
  EXPECT_EQ(FolderEntries(folder), (std::vector<std::string>{"image.ppm", "other.ppm"}));
}

// A disk so full that the file system has no room to make even an empty
// file (XFS takes blocks for new inodes): a save, of a replacement or of a
// new file, fails for want of room with 405, not with the 104 of a folder
// closed to the user, and changes and leaves nothing. The inodes left are
// used up by unnamed files held open, as the save's own new file would be
// made; where hundreds still fit once the data room is gone, the case is
// not shown.
TEST_F(FileSystem, NoRoomForEvenAnEmptyFileIs405) {
  constexpr int kMostHeld = 800;  // within the usual limit of open files
  const TestImage image = PatternImage(64, 64, 24, 41);
  const Bytes original = SavedBytes(PatternImage(60, 60, 24, 42), u"original.ppm");
  for (const bool replacement : {true, false}) {
    const std::string what = name_ + (replacement ? ", a replacement" : ", a new file");
    SCOPED_TRACE(what);
    const HostPath folder = Folder("no-inode");
    const HostPath target = InFolder(folder, u"image.ppm");
    if (replacement) WriteFileBytes(target, original);
    ASSERT_TRUE(LeaveExactlyFree(FileSystemPath(folder), 0));
    const std::uint64_t free = FreeBytes(FileSystemPath(folder));
    std::vector<int> held;
    int why = 0;
    while (held.size() < static_cast<std::size_t>(kMostHeld)) {
      const int descriptor = open(Text(folder).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
      if (descriptor == -1) {
        why = errno;
        break;
      }
      held.push_back(descriptor);
    }
    // Without unnamed files the save's new file gets a name: named ones then.
    for (int made = 0; why != ENOSPC && made < kMostHeld; ++made) {
      const int descriptor = open((Text(folder) + "/empty-" + std::to_string(made)).c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      why = descriptor == -1 ? errno : 0;
      if (descriptor != -1) close(descriptor);
    }
    const std::vector<std::string> before = FolderEntries(folder);
    const std::int32_t result = why == ENOSPC ? SaveImage(image, target) : kChildCannotSetUp;
    const std::vector<std::string> after = FolderEntries(folder);
    const Bytes now = replacement ? ReadFileBytes(target) : Bytes{};
    for (const int descriptor : held) close(descriptor);
    std::error_code error;
    for (int made = 0; made < kMostHeld; ++made)
      fs::remove(FileSystemPath(InFolder(folder, u"empty-" + Utf8ToUtf16(std::to_string(made)))), error);
    fs::remove(FileSystemPath(InFolder(folder, u"filler")), error);
    if (result == kChildCannotSetUp) {
      std::printf("not shown on %s: hundreds of empty files still made with %llu bytes free\n", name_.c_str(),
                  static_cast<unsigned long long>(free));
      continue;
    }
    std::printf("%s, no room for an empty file: code %d\n", what.c_str(), result);
    EXPECT_EQ(result, ResultEncodeFailed);
    EXPECT_EQ(after, before) << "a file was made or left";
    if (replacement) {
      EXPECT_EQ(now, original) << "the old file changed";
    }
  }
}

// Runs a shell command of the btrfs tools quietly; true when it succeeded.
bool RunQuietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The bytes the subvolume at `path` holds by its quota group's count, once
// the file system has counted what was written (0 when it cannot be read).
std::uint64_t QuotaReferenced(const std::string& path) {
  RunQuietly("sync -f '" + path + "'");
  std::FILE* shown = popen(("btrfs qgroup show --raw -f '" + path + "' 2>/dev/null").c_str(), "r");
  if (shown == nullptr) return 0;
  char line[256];
  unsigned long long referenced = 0;
  while (std::fgets(line, sizeof line, shown) != nullptr)
    if (std::strncmp(line, "0/", 2) == 0) std::sscanf(line, "%*s %llu", &referenced);
  pclose(shown);
  return referenced;
}

// A btrfs subvolume whose quota group allows the old file, the image and a
// few KiB more, while the file system has room to spare: a hard-linked
// target saved with its image made whole beside it first, and straight over
// it in a folder that takes no new file. The quota runs out where the free
// room says nothing of it; the target is still the new image whole with 0
// or the old one byte for byte with 405.
TEST_F(FileSystem, ABtrfsQuotaChangesNoByte) {
  if (!Is("btrfs")) {
    std::printf("not run on %s: quota groups are btrfs's\n", name_.c_str());
    return;
  }
  const std::string mount = root_.string();
  if (!RunQuietly("btrfs quota enable '" + mount + "'")) {
    std::printf("skipped on btrfs: quotas cannot be enabled here\n");
    return;
  }
  enum class Way { SecondName, FolderTakesNoNewFile };
  struct Case {
    const char* name;
    Way way;
  };
  const Case cases[] = {{"a second name, the image made whole beside it", Way::SecondName},
                        {"a second name, in a folder that takes no new file", Way::FolderTakesNoNewFile}};
  const Bytes expected = SavedBytes(PatternImage(998, 1000, 24, 39), u"expected.ppm");
  const Bytes original = SavedBytes(PatternImage(1000, 1000, 24, 40), u"original.ppm");
  const TestImage image = PatternImage(998, 1000, 24, 39);
  std::vector<std::uint64_t> margins;
  for (const std::uint64_t kib : kMarginsKiB) margins.push_back(kib << 10);
  margins.push_back(2 * expected.size());
  int made = 0;
  for (const Case& c : cases) {
    for (const std::uint64_t margin : margins) {
      const std::string what =
          name_ + " quota, " + c.name + ", room for the image and " + std::to_string(margin) + " bytes";
      SCOPED_TRACE(what);
      const std::string volume = (root_ / ("quota-" + std::to_string(made++))).string();
      ASSERT_TRUE(RunQuietly("btrfs subvolume create '" + volume + "'"));
      chmod(volume.c_str(), 0755);
      const HostPath folder = HostPathOfUtf8(volume);
      const HostPath target = InFolder(folder, u"image.ppm");
      const HostPath other = InFolder(folder, u"other.ppm");
      WriteFileBytes(target, original);
      ASSERT_EQ(link(Text(target).c_str(), Text(other).c_str()), 0);
      chmod(Text(target).c_str(), 0666);
      const std::uint64_t limit = QuotaReferenced(volume) + expected.size() + margin;
      ASSERT_TRUE(RunQuietly("btrfs qgroup limit " + std::to_string(limit) + " '" + volume + "'"));
      const std::int32_t result = SaveInChild(image, target, folder, c.way == Way::FolderTakesNoNewFile);
      ASSERT_NE(result, kChildCannotSetUp);
      ExpectWholeAfterShortage(what, result, target, expected, original, &other, nullptr);
      if (margin >= expected.size() && c.way == Way::SecondName) {
        EXPECT_EQ(result, ResultOk) << "room to spare, and the save failed";
      }
      if (c.way == Way::FolderTakesNoNewFile) {
        EXPECT_EQ(result, ResultEncodeFailed) << "a rewrite straight over that no room can be made sure of was begun";
      }
      RunQuietly("btrfs subvolume delete '" + volume + "'");
    }
  }
  RunQuietly("btrfs quota disable '" + mount + "'");
}

// Eight threads saving one target (ExpectRacingSavesAllSucceed). Eight,
// not four: where a rename is many requests to a file system in user space
// (ntfs-3g, exfat-fuse), four threads caught a fault of the racing save in
// about one run of eight, eight threads in most runs, for about half a
// second more.
TEST_F(FileSystem, RacingSavesOfOneFileAllSucceed) {
  const RacingSaves race{"8 threads", 1, 8, 0, 60};
  ExpectRacingSavesAllSucceed(Folder("race"), race, name_ + ", " + race.name);
}

// The sweep keeps what no save left, however the file system keeps times
// and modes: an image saved here that the user copied to one of her fixed
// temporary names and to a random one, one she moved to another fixed
// name, an empty file of hers at a third; what a save killed before its
// rename left goes with the next save.
TEST_F(FileSystem, TheSweepTakesOnlyWhatASaveLeft) {
  ASSERT_NE(dlsym(RTLD_DEFAULT, "pnm_save_call_shim_loaded"), nullptr) << "the save-call shim is not preloaded";
  SCOPED_TRACE(name_);
  const auto fixed = [](int attempt) {
    using platform_shared::SplitMix64;
    char name[platform_shared::kTemporaryNameLength + 1]{};
    platform_shared::WriteTemporaryName(
        name, SplitMix64(SplitMix64(geteuid() ^ 0x514E4D50u) + static_cast<std::uint64_t>(attempt)));
    return HostPathOfUtf8(name);
  };
  const HostPath folder = Folder("swept");
  const HostPath target = InFolder(folder, u"image.ppm");
  const HostPath other = InFolder(folder, u"other.ppm");
  const TestImage image = PatternImage(24, 8, 24, 35);
  ASSERT_EQ(SaveImage(image, target), ResultOk);
  ASSERT_EQ(SaveImage(image, other), ResultOk);
  const Bytes saved = ReadFileBytes(target);
  const HostPath kept[] = {InFolder(folder, fixed(0)), InFolder(folder, u".QEL_PNM-0000000000000c01.tmp"),
                           InFolder(folder, fixed(1)), InFolder(folder, fixed(2))};
  WriteFileBytes(kept[0], saved);
  WriteFileBytes(kept[1], saved);
  ASSERT_EQ(rename(Text(other).c_str(), Text(kept[2]).c_str()), 0);
  WriteFileBytes(kept[3], Bytes{});
  const std::int32_t killed = InChild([&] {
    setenv("PNM_SHIM_KILL", "before-rename", 1);
    return SaveImage(PatternImage(24, 8, 24, 36), target);
  });
  EXPECT_EQ(killed, -1) << "the save was not killed";
  EXPECT_EQ(FolderEntries(folder).size(), std::size(kept) + 2) << "no file left by the kill";
  EXPECT_EQ(SaveImage(image, target), ResultOk);
  EXPECT_EQ(FolderEntries(folder).size(), std::size(kept) + 1) << "the killed save's file stayed";
  for (std::size_t i = 0; i < std::size(kept); ++i) {
    SCOPED_TRACE("file " + std::to_string(i));
    EXPECT_TRUE(fs::exists(FileSystemPath(kept[i])));
    EXPECT_EQ(ReadFileBytes(kept[i]), i == 3 ? Bytes{} : saved);
  }
}

}  // namespace
