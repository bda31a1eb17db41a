// What a save keeps of the file it replaces when others share it: its
// owner, group, mode, ACL and extended attributes, its other names, and its
// privacy while the new image is written (native, as root, with two users
// and a group made for the test; skipped elsewhere).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ModuleUnderTest.h"
#include "LinuxSaveFixtures.h"
#include "SaveFixtures.h"

namespace {

using SaveIdentity = ModuleTest;

const Bytes kOriginal = BytesOf("P5 2 1 255\n\x10\x20");

// An access ACL giving one more user read and write (mask rw), as the
// system stores it: the attribute's version 2, then tag, permissions, id.
std::string AclGranting(uid_t user) {
  std::string acl = {2, 0, 0, 0};
  const auto entry = [&acl](std::uint16_t tag, std::uint16_t permissions, std::uint32_t id) {
    for (int i = 0; i < 2; ++i) acl += static_cast<char>((tag >> (8 * i)) & 0xFF);
    for (int i = 0; i < 2; ++i) acl += static_cast<char>((permissions >> (8 * i)) & 0xFF);
    for (int i = 0; i < 4; ++i) acl += static_cast<char>((id >> (8 * i)) & 0xFF);
  };
  entry(0x01, 6, ~0u);   // owner
  entry(0x02, 6, user);  // the named user
  entry(0x04, 4, ~0u);   // owning group
  entry(0x10, 6, ~0u);   // mask
  entry(0x20, 0, ~0u);   // others
  return acl;
}

bool SetAttribute(const std::string& name, const char* attribute, const std::string& value) {
  return setxattr(name.c_str(), attribute, value.data(), value.size(), 0) == 0;
}

TEST_F(SaveIdentity, AReplacementIsTheSameFileToItsUsers) {
  const TestUsers users;
  if (!users.problem().empty()) GTEST_SKIP() << users.problem();
  enum class Saver { Root, Owner, Member };
  struct Case {
    const char* name;
    Saver saver;
    mode_t folderMode, fileMode;
    // Sets up what the target is beyond owner, group and mode; false when
    // this file system cannot hold it.
    std::function<bool(const std::string& target, const std::string& folder)> extra;
    std::vector<std::string> entries;
  };
  const auto nothing = [](const std::string&, const std::string&) { return true; };
  const auto aclAndAttribute = [&users](const std::string& target, const std::string&) {
    return SetAttribute(target, "system.posix_acl_access", AclGranting(users.member.uid)) &&
           SetAttribute(target, "user.note", "kept");
  };
  const auto secondName = [](const std::string& target, const std::string& folder) {
    return link(target.c_str(), (folder + "/other.ppm").c_str()) == 0;
  };
  // A folder whose default ACL would give the member access to every new
  // file in it: a file without an ACL must not gain one by being saved.
  const auto defaultAcl = [&users](const std::string&, const std::string& folder) {
    return SetAttribute(folder, "system.posix_acl_default", AclGranting(users.member.uid));
  };
  const std::vector<std::string> one = {"image.ppm"};
  const Case cases[] = {
      {"a group member saves another user's 0660 file", Saver::Member, 0777, 0660, nothing, one},
      {"another user's 0666 file in a sticky folder", Saver::Member, 01777, 0666, nothing, one},
      {"an ACL and a user attribute, saved by root", Saver::Root, 0755, 0640, aclAndAttribute, one},
      {"an ACL and a user attribute, saved by the owner", Saver::Owner, 0777, 0640, aclAndAttribute, one},
      {"a file with a second name", Saver::Root, 0755, 0644, secondName, {"image.ppm", "other.ppm"}},
      {"set-user-ID and set-group-ID bits, which a change of owner clears", Saver::Root, 0755, 06750, nothing, one},
      {"no ACL in a folder with a default ACL", Saver::Root, 0755, 0600, defaultAcl, one},
  };
  const TestImage image = PatternImage(30, 20, 24, 11);
  const HostPath reference = TestPath(u"reference.ppm");
  ASSERT_EQ(SaveImage(image, reference), ResultOk);
  const Bytes saved = ReadFileBytes(reference);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HostPath folder = MakeOpenTestFolder("same");
    const std::string folderName = FileSystemPath(folder).string();
    const HostPath target = InFolder(folder, u"image.ppm");
    const std::string name = FileSystemPath(target).string();
    WriteFileBytes(target, kOriginal);
    ASSERT_EQ(chown(name.c_str(), users.owner.uid, users.group), 0);
    ASSERT_EQ(chmod(name.c_str(), c.fileMode), 0);
    if (!c.extra(name, folderName)) {
      std::printf("skipped %s: this file system cannot hold it\n", c.name);
      RemoveOpenFolder(folder);
      continue;
    }
    ASSERT_EQ(chmod(folderName.c_str(), c.folderMode), 0);
    const FileIdentity before = IdentityOf(name);
    const std::int32_t result = InChild([&]() -> std::int32_t {
      if (c.saver == Saver::Owner && !Become(users.owner)) return kChildCannotSetUp;
      if (c.saver == Saver::Member && !Become(users.member)) return kChildCannotSetUp;
      return SaveImage(image, target);
    });
    ASSERT_NE(result, kChildCannotSetUp) << "cannot become the saving user";
    EXPECT_EQ(result, ResultOk);
    EXPECT_EQ(ReadFileBytes(target), saved);
    const FileIdentity after = IdentityOf(name);
    EXPECT_TRUE(after == before) << "before: " << Describe(before) << "\nafter: " << Describe(after);
    EXPECT_EQ(FolderEntries(folder), c.entries);
    if (c.entries.size() > 1) {
      EXPECT_EQ(ReadFileBytes(InFolder(folder, u"other.ppm")), saved) << "the second name keeps the old image";
    }
    RemoveOpenFolder(folder);
  }
}

// Another user lists the folder and opens every name in it while a private
// file is saved over and over: no name it sees, the temporary file's
// included, ever lets it read a byte.
TEST_F(SaveIdentity, APrivateFileIsNeverOpenedByAnotherUserWhileSaved) {
  constexpr int kSaves = 300;
  const TestUsers users;
  if (!users.problem().empty()) GTEST_SKIP() << users.problem();
  const HostPath folder = MakeOpenTestFolder("private");
  const std::string folderName = FileSystemPath(folder).string();
  const HostPath target = InFolder(folder, u"image.ppm");
  const std::string name = FileSystemPath(target).string();
  WriteFileBytes(target, kOriginal);
  ASSERT_EQ(chown(name.c_str(), users.owner.uid, users.group), 0);
  ASSERT_EQ(chmod(name.c_str(), 0600), 0);
  ASSERT_EQ(chmod(folderName.c_str(), 0777), 0);
  int stop[2], answer[2];
  ASSERT_EQ(pipe(stop), 0);
  ASSERT_EQ(pipe(answer), 0);
  const pid_t watcher = fork();
  if (watcher == 0) {
    close(stop[1]);
    close(answer[0]);
    fcntl(stop[0], F_SETFL, O_NONBLOCK);
    alarm(60);
    long opened = Become(users.member) ? 0 : -1;
    char byte = 0;
    while (opened >= 0 && read(stop[0], &byte, 1) < 0) {
      DIR* listing = opendir(folderName.c_str());
      if (listing == nullptr) break;
      while (const dirent* entry = readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        const int descriptor = openat(dirfd(listing), entry->d_name, O_RDONLY | O_NONBLOCK);
        if (descriptor == -1) continue;
        ++opened;
        close(descriptor);
      }
      closedir(listing);
    }
    _exit(write(answer[1], &opened, sizeof opened) == sizeof opened ? 0 : 1);
  }
  ASSERT_GT(watcher, 0);
  close(stop[0]);
  close(answer[1]);
  const TestImage image = PatternImage(200, 100, 24, 12);
  int failed = 0;
  for (int i = 0; i < kSaves; ++i) failed += SaveImage(image, target) != ResultOk;
  close(stop[1]);
  long opened = -2;
  const bool answered = read(answer[0], &opened, sizeof opened) == sizeof opened;
  close(answer[0]);
  waitpid(watcher, nullptr, 0);
  EXPECT_EQ(failed, 0);
  ASSERT_TRUE(answered) << "the watching user did not answer";
  ASSERT_NE(opened, -1) << "cannot become the watching user";
  EXPECT_EQ(opened, 0) << "another user opened a file of the private save";
  EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"image.ppm"});
  RemoveOpenFolder(folder);
}

// Another user, in a folder both may write, exchanges a file of his that
// carries an ACL granting him access in and out of the name of a private
// file of hers (renameat2 with RENAME_EXCHANGE, so that her file keeps its
// own owner, group and mode throughout) while she saves it again and again:
// her saved file takes its identity from her file alone, never his ACL, so
// he never gets to read her image.
TEST_F(SaveIdentity, AnotherUsersFileExchangedInAndOutGivesNoIdentity) {
  constexpr int kSaves = 300;
  const TestUsers users;
  if (!users.problem().empty()) GTEST_SKIP() << users.problem();
  const Identity& her = users.owner;
  const Identity& him = users.member;
  const HostPath folder = MakeOpenTestFolder("exchanged");
  const std::string folderName = FileSystemPath(folder).string();
  const HostPath target = InFolder(folder, u"image.ppm");
  const std::string name = FileSystemPath(target).string();
  const std::string his = folderName + "/his.ppm";
  WriteFileBytes(target, kOriginal);
  ASSERT_EQ(chown(name.c_str(), her.uid, her.gid), 0);
  ASSERT_EQ(chmod(name.c_str(), 0600), 0);
  ASSERT_EQ(chmod(folderName.c_str(), 0777), 0);
  WriteFileBytes(HostPathOfUtf8(his), kOriginal);
  ASSERT_EQ(chown(his.c_str(), him.uid, him.gid), 0);
  ASSERT_EQ(chmod(his.c_str(), 0600), 0);
  if (!SetAttribute(his, "system.posix_acl_access", AclGranting(him.uid))) {
    RemoveOpenFolder(folder);
    GTEST_SKIP() << "this file system holds no ACL";
  }
  // What the two processes count, shared across their forks.
  struct Counts {
    std::atomic<long> exchanges, saved, refused, withAcl;
  };
  void* shared = mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* counts = new (shared) Counts{};
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  const pid_t exchanger = fork();
  if (exchanger == 0) {
    close(stop[1]);
    fcntl(stop[0], F_SETFL, O_NONBLOCK);
    alarm(60);
    if (!Become(him)) _exit(1);
    const std::string fresh = folderName + "/his-fresh.ppm";
    const auto holdsHis = [&](const std::string& each) {
      struct stat status {};
      return stat(each.c_str(), &status) == 0 && status.st_uid == him.uid;
    };
    char byte = 0;
    // In and out again, so that the name mostly holds her file; a save of
    // hers that replaced his file while it was in makes him put a new one.
    while (read(stop[0], &byte, 1) < 0) {
      if (!holdsHis(his) && !holdsHis(name)) {
        WriteFileBytes(HostPathOfUtf8(fresh), kOriginal);
        chmod(fresh.c_str(), 0600);
        if (!SetAttribute(fresh, "system.posix_acl_access", AclGranting(him.uid)) ||
            rename(fresh.c_str(), his.c_str()) != 0)
          _exit(2);
      }
      if (renameat2(AT_FDCWD, his.c_str(), AT_FDCWD, name.c_str(), RENAME_EXCHANGE) != 0) continue;
      renameat2(AT_FDCWD, his.c_str(), AT_FDCWD, name.c_str(), RENAME_EXCHANGE);
      ++counts->exchanges;
      if (counts->exchanges % 4 == 0) usleep(20);
    }
    _exit(0);
  }
  ASSERT_GT(exchanger, 0);
  close(stop[0]);
  const TestImage image = PatternImage(30, 20, 24, 13);
  const std::int32_t result = InChild([&]() -> std::int32_t {
    if (!Become(her)) return kChildCannotSetUp;
    for (int i = 0; i < kSaves; ++i) {
      const std::int32_t saved = SaveImage(image, target);
      ++(saved == ResultOk ? counts->saved : counts->refused);
      // Every file of hers in the folder, wherever the exchanges put it,
      // looked at through one open file (by name, the exchanges would mix
      // two files in one look).
      for (const char* each : {name.c_str(), his.c_str()}) {
        const int descriptor = open(each, O_RDONLY | O_NONBLOCK);
        if (descriptor == -1) continue;
        struct stat status {};
        if (fstat(descriptor, &status) == 0 && status.st_uid == her.uid &&
            fgetxattr(descriptor, "system.posix_acl_access", nullptr, 0) >= 0)
          ++counts->withAcl;
        close(descriptor);
      }
    }
    return 0;
  });
  close(stop[1]);
  waitpid(exchanger, nullptr, 0);
  ASSERT_NE(result, kChildCannotSetUp) << "cannot become the saving user";
  EXPECT_EQ(result, 0);
  std::printf("%ld exchanges in and out during %d saves: %ld saved, %ld refused\n", counts->exchanges.load(), kSaves,
              counts->saved.load(), counts->refused.load());
  EXPECT_GT(counts->exchanges.load(), 0) << "the other user never exchanged the files";
  EXPECT_GT(counts->saved.load(), 0);
  EXPECT_EQ(counts->withAcl.load(), 0) << "a file of hers carried his ACL";
  const std::int32_t read = InChild([&]() -> std::int32_t {
    if (!Become(him)) return kChildCannotSetUp;
    std::int32_t opened = 0;
    for (const char* each : {name.c_str(), his.c_str()}) {
      struct stat status {};
      const int descriptor = open(each, O_RDONLY | O_NONBLOCK);
      if (descriptor != -1 && fstat(descriptor, &status) == 0 && status.st_uid == her.uid) ++opened;
      if (descriptor != -1) close(descriptor);
    }
    return opened;
  });
  EXPECT_EQ(read, 0) << "he opened a file of hers";
  munmap(shared, sizeof(Counts));
  RemoveOpenFolder(folder);
}

}  // namespace
