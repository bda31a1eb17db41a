// The failing allocator natively: tests/FailingAlloc.c, preloaded by the
// allocation_failure test, found by its exported names.
#include <dlfcn.h>

#include "FailingAllocator.h"

namespace {

using ArmFunction = void (*)(long, int);
using DisarmFunction = int (*)();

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

void ArmAllocationFailure(long n, FailureSpan span) { arm(n, span == FailureSpan::FromTheNthOn ? 1 : 0); }

bool DisarmAllocationFailure() { return disarm() != 0; }
