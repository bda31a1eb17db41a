/*
 * Helpers for save tests that need more than one process or identity. InChild forks, runs a call
 * and brings its integer back through a pipe; Become changes the calling process's identity, using
 * values that TestUsers fills from accounts it creates with the system's tools. IdentityOf and
 * Describe record a file's ownership, mode and extended attributes for comparison. The race saves
 * its reference images first, then forks processes that start saver and reader threads and count
 * outcomes in one shared mapping, judged after every thread and child has ended.
 */
#include "LinuxSaveFixtures.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <thread>
#include <vector>

std::int32_t InChild(const std::function<std::int32_t()>& call) {
  int ends[2];
  if (pipe(ends) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    // The default action of SIGALRM kills the child, so a hanging call closes the pipe and the
    // parent's read ends.
    alarm(20);
    const std::int32_t result = call();
    const bool sent = write(ends[1], &result, sizeof result) == static_cast<ssize_t>(sizeof result);
    // _exit skips exit handlers and the flushing of stdio buffers inherited from the parent, which
    // would otherwise run or print twice.
    _exit(sent ? 0 : 1);
  }
  // The parent's copy of the write end must go first: while it is open, a child that dies silently
  // would leave the read below waiting forever.
  close(ends[1]);
  std::int32_t result = -1;
  const bool got = child > 0 && read(ends[0], &result, sizeof result) == static_cast<ssize_t>(sizeof result);
  close(ends[0]);
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  // A call that itself returns -1 cannot be told from a child that failed.
  return got && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? result : -1;
}

bool Become(const Identity& who) {
  const gid_t groups[] = {who.otherGroup};
  // The user comes last, because giving up root also gives up the right to set groups. setgroups
  // replaces the whole supplementary list, so none of root's groups remain.
  return setgroups(1, groups) == 0 && setgid(who.gid) == 0 && setuid(who.uid) == 0;
}

namespace {

// Another test making users at the same moment holds the password file's
// lock for a few milliseconds: such a refusal is tried again.
bool RunAdministration(const std::string& command) {
  // Any nonzero status is retried, whatever its cause, so a lasting failure takes at least 100 ×
  // 50 ms = 5 s to report.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    if (status == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

TestUsers::TestUsers() {
  if (geteuid() != 0) {
    problem_ = "needs root to make users";
    return;
  }
  const std::string suffix = std::to_string(getpid());
  groupName_ = "qelpnm-g" + suffix;
  ownerName_ = "qelpnm-o" + suffix;
  memberName_ = "qelpnm-m" + suffix;
  const std::string shell = " -M -s /usr/sbin/nologin -d /nonexistent ";
  if (!RunAdministration("groupadd " + groupName_)) {
    problem_ = "groupadd failed";
    groupName_.clear();
    return;
  }
  if (!RunAdministration("useradd" + shell + "-N -g " + groupName_ + " " + ownerName_)) {
    problem_ = "useradd failed";
    ownerName_.clear();
    return;
  }
  // The group is only supplementary here, so the member's gid differs from `group`.
  if (!RunAdministration("useradd" + shell + "-N -g nogroup -G " + groupName_ + " " + memberName_)) {
    problem_ = "useradd failed";
    memberName_.clear();
    return;
  }
  // Each look-up reuses the library's one record: its fields are taken at once.
  const struct group* made = getgrnam(groupName_.c_str());
  if (made != nullptr) group = made->gr_gid;
  const struct passwd* found = made != nullptr ? getpwnam(ownerName_.c_str()) : nullptr;
  if (found != nullptr) owner = {found->pw_uid, found->pw_gid, group};
  found = found != nullptr ? getpwnam(memberName_.c_str()) : nullptr;
  if (found != nullptr) member = {found->pw_uid, found->pw_gid, group};
  // A failed look-up leaves `found` null through the rest of the chain, so this one check covers
  // all three.
  if (found == nullptr) problem_ = "the users made cannot be looked up";
}

TestUsers::~TestUsers() {
  // Users go before the group, since groupdel refuses a group that is still some user's primary
  // one.
  if (!memberName_.empty()) RunAdministration("userdel " + memberName_);
  if (!ownerName_.empty()) RunAdministration("userdel " + ownerName_);
  if (!groupName_.empty()) RunAdministration("groupdel " + groupName_);
}

HostPath MakeOpenTestFolder(const std::string& name) {
  // This is null outside a running test, so the folder can only be made from within one.
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      ("QEL_PNM-" + std::string(test->name()) + "-" + std::to_string(getpid()) + "-" + name);
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  std::filesystem::create_directory(folder, error);
  EXPECT_FALSE(error) << "cannot make the test folder: " << error.message();
  // The umask may have narrowed the mode at creation: 077 would leave 0700 and shut other users
  // out.
  chmod(folder.c_str(), 0755);
  const std::u16string text = folder.u16string();
  return HostPath(text.begin(), text.end());
}

void RemoveOpenFolder(const HostPath& folder) {
  std::error_code error;
  std::filesystem::remove_all(FileSystemPath(folder), error);
}

FileIdentity IdentityOf(const std::string& name) {
  FileIdentity identity{};
  struct stat status {};
  // A file that cannot be examined yields zeros and no attributes.
  if (stat(name.c_str(), &status) != 0) return identity;
  identity.uid = status.st_uid;
  identity.gid = status.st_gid;
  identity.mode = status.st_mode & 07777;
  std::vector<char> names(64 * 1024);
  const ssize_t size = listxattr(name.c_str(), names.data(), names.size());
  // Names lie back to back, each ended by a NUL: "user.a" and "user.b" give size 14 and are
  // visited at 0 and 7. A failed listing gives -1, and the loop does not run.
  for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(names.data() + at)) + 1) {
    std::vector<char> value(64 * 1024);
    const ssize_t length = getxattr(name.c_str(), names.data() + at, value.data(), value.size());
    identity.attributes[names.data() + at] = length < 0 ? "?" : std::string(value.data(), value.data() + length);
  }
  return identity;
}

std::string Describe(const FileIdentity& identity) {
  // The mode is printed in decimal, so 0644 appears as 420.
  std::string text = "owner " + std::to_string(identity.uid) + ", group " + std::to_string(identity.gid) + ", mode " +
                     std::to_string(identity.mode);
  for (const auto& [name, value] : identity.attributes)
    text += ", " + name + " (" + std::to_string(value.size()) + " bytes)";
  return text;
}

namespace {

// The image a saver of the race saves: sizes that differ from one saver to
// the next, so that one save's file is longer or shorter than the last's.
TestImage RacingImage(int which) {
  // The size pair repeats only after 45 images, 9 and 5 having no common factor; image 10 gets 41
  // and 20.
  return PatternImage(40 + which % 9, 20 + which % 5, 24, 50 + static_cast<unsigned>(which));
}

// What the race counts, in memory the processes share.
enum Tally { kSaved, kRefused104, kRefused405, kOtherCode, kReadWhole, kReadTorn, kTallies };

}  // namespace

void ExpectRacingSavesAllSucceed(const HostPath& folder, const RacingSaves& race, const std::string& label) {
  const HostPath target = InFolder(folder, u"image.ppm");
  const int images = race.processes * race.savers;
  std::vector<Bytes> expected;
  for (int i = 0; i < images; ++i) {
    const HostPath reference = TestPath(u"racing-reference.ppm");
    EXPECT_EQ(SaveImage(RacingImage(i), reference), ResultOk);
    expected.push_back(ReadFileBytes(reference));
  }
  // The target holds a whole image before the race, so the first reads have something valid to
  // find.
  WriteFileBytes(target, expected[0]);
  // Mapped before the fork and shared, so children add to the same counters; ordinary memory would
  // be copied.
  void* shared =
      mmap(nullptr, kTallies * sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* counts = static_cast<std::atomic<int>*>(shared);
  for (int i = 0; i < kTallies; ++i) new (&counts[i]) std::atomic<int>(0);
  const auto run = [&](int process) {
    // Each process has its own count, so its readers stop once its own savers are done.
    std::atomic<int> saving{race.savers};
    std::vector<std::thread> threads;
    for (int i = 0; i < race.savers; ++i)
      threads.emplace_back([&, i] {
        // Numbers run on across processes: with 4 savers, thread 2 of process 1 saves image 6,
        // matching expected[6].
        const TestImage image = RacingImage(process * race.savers + i);
        for (int save = 0; save < race.saves; ++save) {
          const std::int32_t code = SaveImage(image, target);
          ++counts[code == ResultOk                ? kSaved
                   : code == ResultOpenWriteFailed ? kRefused104
                   : code == ResultEncodeFailed    ? kRefused405
                                                   : kOtherCode];
        }
        --saving;
      });
    for (int i = 0; i < race.readers; ++i)
      threads.emplace_back([&] {
        while (saving > 0) {
          const Bytes now = ReadFileBytes(target);
          ++counts[std::find(expected.begin(), expected.end(), now) != expected.end() ? kReadWhole : kReadTorn];
        }
      });
    for (std::thread& thread : threads) thread.join();
  };
  std::vector<pid_t> children;
  for (int process = 1; process < race.processes; ++process) {
    const pid_t child = fork();
    if (child == 0) {
      run(process);
      // The child must not return into the test framework and run the remaining tests again.
      _exit(0);
    }
    children.push_back(child);
  }
  // The parent races as process 0, starting its threads only after all forks.
  run(0);
  for (const pid_t child : children) waitpid(child, nullptr, 0);
  std::printf("%s: %d saves: %d returned 0, %d 104, %d 405, %d another code; %d reads whole, %d not\n", label.c_str(),
              images * race.saves, counts[kSaved].load(), counts[kRefused104].load(), counts[kRefused405].load(),
              counts[kOtherCode].load(), counts[kReadWhole].load(), counts[kReadTorn].load());
  // Children's exit statuses are ignored, but one that died early leaves this total short: 3
  // processes of 2 savers with 10 saves each must reach 60.
  EXPECT_EQ(counts[kSaved], images * race.saves) << "a racing save failed";
  EXPECT_EQ(counts[kReadTorn], 0) << "a reader saw no image whole";
  EXPECT_NE(std::find(expected.begin(), expected.end(), ReadFileBytes(target)), expected.end())
      << "the target is no image whole";
  EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"image.ppm"});
  munmap(shared, kTallies * sizeof(std::atomic<int>));
}
