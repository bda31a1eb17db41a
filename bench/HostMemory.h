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
// and the host's buffer lies either on a page boundary or 16 bytes past
// one, where a heap puts a large block behind its header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

enum class MemoryMode { Fresh, Warm };
enum class Placement { PageAligned, PastPage };

constexpr std::size_t kPageSize = 4096;
// Where glibc's and the Windows heap's large blocks start: a page-aligned
// mapping behind a 16-byte header.
constexpr std::size_t kHeapBlockOffset = 16;

const char* NameOf(MemoryMode mode);
// "page" or "page+16", for column names.
const char* NameOf(Placement placement);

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

// Sets the process's allocator for the mode (glibc's mallopt natively, the
// recycling of stb_image's blocks for Windows). Callable again to switch.
void UseMemoryMode(MemoryMode mode);
// One line on what the rivals' allocations get in this mode on this build.
std::string RivalMemoryNote(MemoryMode mode);
