// The failing allocator natively: tests/FailingAlloc.c, preloaded by the
// allocation_failure test, found by its exported names; the fresh process
// inherits the preload.
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "FailingAllocator.h"

namespace {

using ArmFunction = void (*)(long, int);
using DisarmFunction = int (*)();

// Both stay null until FailingAllocatorReady finds them. Arming and disarming call them unchecked,
// so it must have returned true first.
ArmFunction arm = nullptr;
DisarmFunction disarm = nullptr;

}  // namespace

bool FailingAllocatorReady(std::string& why) {
  arm = reinterpret_cast<ArmFunction>(dlsym(RTLD_DEFAULT, "FailingAllocArm"));
  disarm = reinterpret_cast<DisarmFunction>(dlsym(RTLD_DEFAULT, "FailingAllocDisarm"));
  if (arm != nullptr && disarm != nullptr) return true;
  why = "the failing allocator is not preloaded";
  return false;
}

// With n = 3 the countdown reaches 0 at the third allocation, which fails; the flag decides
// whether those after it fail too.
void ArmAllocationFailure(long n, FailureSpan span) { arm(n, span == FailureSpan::FromTheNthOn ? 1 : 0); }

bool DisarmAllocationFailure() { return disarm() != 0; }

int RunThisProgramAgain(const std::string& filter, const char* name, const std::string& value, std::string& why) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // The '=' check keeps longer names: for AB, an entry ABC=1 stays. Dropping the old setting
    // leaves the child one value.
    if (std::strncmp(*entry, name, std::strlen(name)) != 0 || (*entry)[std::strlen(name)] != '=')
      environment.emplace_back(*entry);
  }
  environment.push_back(std::string(name) + "=" + value);
  std::vector<char*> environmentPointers;
  // Taken only once the vector is complete, since growing it could move the strings and leave
  // these pointers dangling.
  for (std::string& entry : environment) environmentPointers.push_back(entry.data());
  environmentPointers.push_back(nullptr);
  std::string program = "/proc/self/exe";
  std::string filterArgument = "--gtest_filter=" + filter;
  std::string brief = "--gtest_brief=1";
  char* arguments[] = {program.data(), filterArgument.data(), brief.data(), nullptr};
  pid_t child = 0;
  // Returns the error number itself, whereas waitpid below reports through errno.
  const int error = posix_spawn(&child, program.c_str(), nullptr, nullptr, arguments, environmentPointers.data());
  if (error != 0) {
    why = std::string("cannot start the test program again: ") + std::strerror(error);
    return -1;
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) {
    why = std::string("cannot wait for the test program: ") + std::strerror(errno);
    return -1;
  }
  // Only a normal exit has an exit code; an end by signal becomes -1 with the signal's number in
  // `why`.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  why = "the test program ended by signal " + std::to_string(WTERMSIG(status));
  return -1;
}
