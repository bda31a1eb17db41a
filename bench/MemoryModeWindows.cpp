// Windows: our buffer and the floor's are the benchmark's own, and the one
// rival, stb_image, allocates through the benchmark's allocator, so the
// CRT's heap needs no settings.
#include "HostMemory.h"

std::size_t LargeBlockOffset() { return 64; }

void UseMemoryMode(MemoryMode mode) { UseStbMemoryMode(mode); }

std::string RivalMemoryNote(MemoryMode mode) {
  return mode == MemoryMode::Fresh
             ? "stb_image's blocks are freed after every call (the CRT's heap gives fresh pages from about 1 MiB)"
             : "stb_image's freed blocks are kept by the allocator it is compiled with and given out again (large "
               "ones 64 bytes past a page, as the Windows heap places them)";
}
