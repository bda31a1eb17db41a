// The save's cases on a real file system mounted for the test (native, run
// by tests/file-systems.sh, which mounts each one from a file, points
// PNM_FS_FOLDER at it, names it in PNM_FS_NAME and preloads the save-call
// shim): a new file, a replacement, a link, both in-place ways, a kill at
// the link and before the rename, a full disk, and racing saves.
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
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ModuleUnderTest.h"
#include "PlatformShared.h"
#include "PosixSaveFixtures.h"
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
  bool RewritesToNewBlocks() const { return Is("btrfs"); }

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
// whole with 0, never a mix; where an overwrite takes new blocks (btrfs) a
// rewrite with less room than the image fails before a byte changes, and a
// file with a second name, its image made whole beside it, is cloned in
// with no more room than that copy took.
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
    const std::int32_t result = InChild([&]() -> std::int32_t {
      if (c.way == Way::FolderTakesNoNewFile &&
          (setgid(65534) != 0 || setuid(65534) != 0 || access(Text(target).c_str(), W_OK) != 0 ||
           access(Text(folder).c_str(), W_OK) == 0))
        return kChildCannotSetUp;
      return SaveImage(image, target);
    });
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
    if (c.way == Way::SecondName && result == ResultOk && (RewritesToNewBlocks() || Is("xfs"))) {
      EXPECT_TRUE(cloned) << "the image was copied over the file, not cloned in";
    }
    ASSERT_TRUE(now == expected || now == original) << "the file is torn";
    EXPECT_EQ(result == ResultOk, now == expected) << "code " << result;
    EXPECT_TRUE(result == ResultOk || result == ResultEncodeFailed) << "code " << result;
    if (free >= 3 * expected.size()) {
      EXPECT_EQ(result, ResultOk) << "room enough, and the save failed";
    }
    if (c.way == Way::SecondName && free >= expected.size() + expected.size() / 4 && free < 2 * expected.size() &&
        (RewritesToNewBlocks() || Is("xfs"))) {
      EXPECT_EQ(result, ResultOk) << "the image was not cloned in";
    }
    if (c.way == Way::FolderTakesNoNewFile && RewritesToNewBlocks() && free < expected.size()) {
      EXPECT_EQ(result, ResultEncodeFailed) << "a rewrite that cannot have room was begun";
    }
  }
}

// Eight threads saving one target: every save returns 0 and the target
// holds one of the images whole. Eight, not four: where a rename is many
// requests to a file system in user space (ntfs-3g, exfat-fuse), four
// threads caught a fault of the racing save in about one run of eight,
// eight threads in most runs, for about half a second more.
TEST_F(FileSystem, RacingSavesOfOneFileAllSucceed) {
  constexpr int kThreads = 8;
  constexpr int kSaves = 60;
  const HostPath folder = Folder("race");
  const HostPath target = InFolder(folder, u"image.ppm");
  std::vector<TestImage> images;
  std::vector<Bytes> expected;
  for (int i = 0; i < kThreads; ++i) {
    images.push_back(PatternImage(40 + i, 30, 24, 40 + static_cast<unsigned>(i)));
    expected.push_back(SavedBytes(images.back(), u"expected-" + Utf8ToUtf16(std::to_string(i)) + u".ppm"));
  }
  WriteFileBytes(target, expected[0]);
  std::mutex mutex;
  std::map<std::int32_t, int> codes;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      std::map<std::int32_t, int> mine;
      for (int save = 0; save < kSaves; ++save) ++mine[SaveImage(images[static_cast<std::size_t>(i)], target)];
      std::lock_guard<std::mutex> lock(mutex);
      for (const auto& [code, count] : mine) codes[code] += count;
    });
  for (std::thread& thread : threads) thread.join();
  std::string counted;
  for (const auto& [code, count] : codes) counted += " " + std::to_string(count) + " x " + std::to_string(code);
  std::printf("%s: %d racing saves:%s\n", name_.c_str(), kThreads * kSaves, counted.c_str());
  EXPECT_EQ(codes[ResultOk], kThreads * kSaves) << counted;
  const Bytes now = ReadFileBytes(target);
  EXPECT_NE(std::find(expected.begin(), expected.end(), now), expected.end()) << "the target is no image whole";
  EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"image.ppm"});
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
