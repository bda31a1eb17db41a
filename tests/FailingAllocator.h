// Makes the loaded module's allocations fail on demand, one system's way
// each: natively through tests/FailingAlloc.c preloaded into the test
// program, on Windows by patching the module's imports of the C runtime's
// allocators. Only the module's own allocations count where the system
// allows it (on Windows), every allocation of the process otherwise.
#pragma once

#include <string>

enum class FailureSpan {
  OnlyTheNth,    // the n-th allocation fails, every other one succeeds
  FromTheNthOn,  // the n-th and every later one fail, as when memory is gone
};

// Readies the failing allocator for the loaded module. False, with the
// reason in `why`, when it cannot be had (natively: not preloaded).
bool FailingAllocatorReady(std::string& why);

// Arms the failure of the n-th allocation from now (n >= 1).
void ArmAllocationFailure(long n, FailureSpan span);

// Disarms; true when an allocation was failed since arming.
bool DisarmAllocationFailure();

// Runs this test program again in a fresh process, where the module has
// made no call yet, with only the tests that GoogleTest's `filter` names
// and the environment variable `name` set to `value`: its exit code, or -1
// with the reason in `why` when it did not start or end by itself.
int RunThisProgramAgain(const std::string& filter, const char* name, const std::string& value, std::string& why);
