// The memory every contender decodes into. A host allocates its image
// buffer when it opens a file and frees it when the image is closed, so on
// most calls the rows land in fresh pages; a benchmark that keeps one buffer
// warm for us and lets the rivals' allocator map new pages for them measures
// the difference between the two, not the decoders. Each run therefore
// picks one memory state for everyone:
//   fresh: a new buffer for every decode, ours and the floor's allocated
//          inside the timed call, every block of an image's size a new
//          mapping, as the Windows heap gives from about 1 MiB;
//   warm:  our buffer and the floor's allocated once; the rivals' freed
//          blocks kept by their allocator and handed out again.
// and the host's buffer lies on a page boundary or past one by the header
// a heap puts in front of a large block: 16 bytes in glibc's, 64 in the
// Windows heap's (as Wine's gives it), both measured in the Windows build.
// The distance from the raster's file offset to its row in memory, modulo
// a page, decides whether the kernel's and the CPU's copies run at speed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

enum class MemoryMode { Fresh, Warm };
// Bytes past a page boundary.
struct Placement {
  std::size_t offset = 0;
};

constexpr std::size_t kPageSize = 4096;
constexpr Placement kPageAligned{0};

const char* NameOf(MemoryMode mode);
// "page" or "page+16", for column names.
std::string NameOf(Placement placement);
// Page-aligned first, then the heap offsets this build measures.
std::vector<Placement> HostPlacements();

struct FreeWithStdFree {
  void operator()(std::uint8_t* block) const { std::free(block); }
};

// Uninitialised memory, as a host's allocation gives it, at the placement
// asked for; data is null when the allocation failed.
struct HostBlock {
  std::unique_ptr<std::uint8_t, FreeWithStdFree> storage;
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

HostBlock AllocateHostBlock(std::size_t size, Placement placement);

// Where the platform's heap puts a new large block: this many bytes past a
// page (16 on glibc, 64 on Windows).
std::size_t LargeBlockOffset();

// Sets the process's allocators for the mode (natively also glibc's, for
// the rivals other than stb_image). Callable again to switch.
void UseMemoryMode(MemoryMode mode);
// The part of it for stb_image's own allocator (StbAllocator.h).
void UseStbMemoryMode(MemoryMode mode);
// One line on what the rivals' allocations get in this mode on this build.
std::string RivalMemoryNote(MemoryMode mode);
