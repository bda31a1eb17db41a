// A Windows program that saves until it is ended, for the tests that end a
// save's process at a random moment: it loads the module beside itself by
// its file name, as the host does, and saves two images in turn over one
// target, for good.
//   pnm_save_loop TARGET WIDTH HEIGHT READY-EVENT
// READY-EVENT is the number of an inherited event handle, set once the
// first save has returned 0; a later save may be refused (405), as while
// the test holds the target. The images are PatternImage's seeds 1 and 2.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "SaveFixtures.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: pnm_save_loop TARGET WIDTH HEIGHT READY-EVENT\n");
    return 2;
  }
  const HostPath target = HostPathOfUtf8(argv[1]);
  const TestImage images[2] = {PatternImage(std::atoi(argv[2]), std::atoi(argv[3]), 24, 1),
                               PatternImage(std::atoi(argv[2]), std::atoi(argv[3]), 24, 2)};
  const auto ready = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(argv[4], nullptr, 10)));
  for (unsigned long long n = 0;; ++n) {
    const std::int32_t result = SaveImage(images[n % 2], target);
    // A refusal while the test holds the target is a save's right.
    if (result == ResultEncodeFailed && n > 0) continue;
    if (result != ResultOk) {
      std::fprintf(stderr, "pnm_save_loop: save %llu returned %d\n", n, static_cast<int>(result));
      return 1;
    }
    if (n == 0) SetEvent(ready);
  }
}
