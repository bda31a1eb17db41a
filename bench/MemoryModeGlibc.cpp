// glibc, for the rivals but stb_image, which has an allocator of its own
// (StbAllocator.h): fresh memory holds the mapping threshold at 1 MiB, so that every
// block of an image's size is a new mapping whatever was freed before (the
// default threshold moves up to the size of the last mapped block freed,
// which would make a rival's memory fresh or warm by the order of the
// contenders); warm memory maps nothing and never gives the heap's top
// back, so freed blocks are reused. M_MMAP_THRESHOLD cannot do that: glibc
// caps it at 32 MiB, below a 4096x4096 pixmap.
#include <malloc.h>

#include <climits>

#include "HostMemory.h"

namespace {

constexpr int kFreshMappingThreshold = 1 << 20;
constexpr int kGlibcDefaultMappingCount = 65536;

}  // namespace

std::size_t LargeBlockOffset() { return 16; }

void UseMemoryMode(MemoryMode mode) {
  UseStbMemoryMode(mode);
  if (mode == MemoryMode::Fresh) {
    mallopt(M_MMAP_MAX, kGlibcDefaultMappingCount);
    mallopt(M_MMAP_THRESHOLD, kFreshMappingThreshold);
    // Twice the threshold, as glibc pairs them itself.
    mallopt(M_TRIM_THRESHOLD, 2 * kFreshMappingThreshold);
    malloc_trim(0);  // what a warm run kept goes back
  } else {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
  }
}

std::string RivalMemoryNote(MemoryMode mode) {
  return mode == MemoryMode::Fresh
             ? "the rivals' blocks of 1 MiB or more are new mappings (glibc, M_MMAP_THRESHOLD held at 1 MiB; "
               "stb_image's allocator frees every block)"
             : "the rivals' freed blocks are reused (glibc, M_MMAP_MAX 0 and M_TRIM_THRESHOLD INT_MAX; stb_image's "
               "allocator keeps them, large ones 16 bytes past a page as glibc places them)";
}
