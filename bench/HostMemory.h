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
// The host's buffer, and the floor's, lie on a page boundary or past one by
// the header a heap puts in front of a large block (16 bytes in glibc's, 64
// in the Windows heap's as Wine gives it), or half a page and 16 bytes
// past: the distance from the raster's file offset to its row in memory,
// modulo a page, and the row's place in a cache line decide whether the
// kernel's and the CPU's copies run at speed. Every build measures all of
// them, so that a floor is never set at a placement where the kernel's
// copy is slow, and our figure is judged at the worst.
//
// Apart from the memory, the processor's caches:
//   warm: as the last round left them, the same calls repeated;
//   cold: flushed before every timed call by touching a buffer several
//         times the size of the last-level cache, outside the timed
//         region, as a host finds them when it opens a file whose bytes
//         are in the page cache but whose image it has not touched lately.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

enum class MemoryMode { Fresh, Warm };
enum class CacheState { Cold, Warm };
// Bytes past a page boundary.
struct Placement {
  std::size_t offset = 0;
};

constexpr std::size_t kPageSize = 4096;
constexpr Placement kPageAligned{0};

const char* NameOf(MemoryMode mode);
const char* NameOf(CacheState state);
// "page" or "page+16", for column names.
std::string NameOf(Placement placement);
// Page-aligned first, then 16, 64 and 2048 + 16 bytes past a page: the
// host's buffer and the floors are measured at each.
std::vector<Placement> HostPlacements();

// The bytes FlushProcessorCaches touches: three times the last-level cache
// the system reports, and no less than 64 MiB.
std::size_t CacheFlushBytes();
// Evicts the caller's earlier data from the processor's caches: reads and
// writes a byte of every cache line of a buffer of CacheFlushBytes().
void FlushProcessorCaches();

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
