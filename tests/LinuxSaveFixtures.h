// Fixtures of the native save tests that need a process of their own or
// another identity: a call run in a child, users and a group made for one
// test, and what a file is to its users (owner, group, mode, attributes).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "SaveFixtures.h"

// The child's answer when what it needs (a mount, another identity) is not
// to be had here.
constexpr std::int32_t kChildCannotSetUp = -2;

// Runs `call` in a child process and returns what it returned; -1 when the
// child did not end normally (a signal, or 20 s without an answer). The
// fixture has loaded the module before the fork, so the child only calls.
std::int32_t InChild(const std::function<std::int32_t()>& call);

// Who a child becomes: its user, its group and the one other group it is in.
struct Identity {
  uid_t uid;
  gid_t gid;
  gid_t otherGroup;
};
bool Become(const Identity& who);

// Two users and a group of their own, made for one test and removed when it
// ends (needs root): `owner`, whose group is `group`, and `member`, whose own
// group is another but who is in `group` too.
class TestUsers {
 public:
  TestUsers();
  ~TestUsers();
  TestUsers(const TestUsers&) = delete;
  TestUsers& operator=(const TestUsers&) = delete;

  // Empty when the users are there; else why not.
  const std::string& problem() const { return problem_; }
  Identity owner{}, member{};
  gid_t group = 0;

 private:
  std::string groupName_, ownerName_, memberName_;
  std::string problem_;
};

// A folder under the system's temporary folder, which every user can reach
// (a build folder may lie where another user cannot), made anew; removed by
// RemoveOpenFolder.
HostPath MakeOpenTestFolder(const std::string& name);
void RemoveOpenFolder(const HostPath& folder);

// What a file is to its users besides its bytes.
struct FileIdentity {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  std::map<std::string, std::string> attributes;  // extended attributes, ACL included
  bool operator==(const FileIdentity& other) const {
    return uid == other.uid && gid == other.gid && mode == other.mode && attributes == other.attributes;
  }
};
FileIdentity IdentityOf(const std::string& name);
std::string Describe(const FileIdentity& identity);

// Saves racing on one target, image.ppm in an empty folder: `processes`
// processes of `savers` threads, each thread saving an image of its own
// (its own size too) `saves` times, while `readers` threads of each process
// read the file whole until the saves end.
struct RacingSaves {
  const char* name;
  int processes, savers, readers, saves;
};

// Runs the race in `folder` and checks its end: every save returned 0 (the
// last rename wins), every read found one of the images whole, the target
// holds one, and nothing is left beside it. The codes and reads are counted
// and printed under `label`.
void ExpectRacingSavesAllSucceed(const HostPath& folder, const RacingSaves& race, const std::string& label);
