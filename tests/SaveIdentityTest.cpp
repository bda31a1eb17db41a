// What a save keeps of the file it replaces when others share it: its
// owner, group, mode, ACL and extended attributes, its other names, and its
// privacy while the new image is written (native, as root, with two users
// and a group made for the test; skipped elsewhere).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ModuleUnderTest.h"
#include "PosixSaveFixtures.h"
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

}  // namespace
