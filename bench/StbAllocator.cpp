#include "StbAllocator.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "HostMemory.h"

namespace {

// In front of every block: where its allocation starts and how much it
// holds, 16 bytes so that what follows stays aligned as malloc's blocks are.
struct BlockHeader {
  void* allocation;
  std::size_t capacity;
};
static_assert(sizeof(BlockHeader) == 16);

// From this size the platform's heap maps a block of its own (both glibc's
// and the Windows heap's, about 1 MiB), so it starts just past a page.
constexpr std::size_t kLargeBlockSize = 1 << 20;
// stb_image holds at most two blocks at once (16-bit samples, then their
// 8-bit reduction); a few more cover the batch's sizes.
constexpr std::size_t kKeptBlocks = 8;

MemoryMode currentMode = MemoryMode::Fresh;
std::vector<std::uint8_t*> keptBlocks;

BlockHeader HeaderOf(const void* block) {
  BlockHeader header;
  std::memcpy(&header, static_cast<const std::uint8_t*>(block) - sizeof header, sizeof header);
  return header;
}

std::uint8_t* NewBlock(std::size_t size) {
  const bool large = size >= kLargeBlockSize;
  const std::size_t room = sizeof(BlockHeader) + (large ? 2 * kPageSize : 0);
  auto* allocation = static_cast<std::uint8_t*>(std::malloc(size + room));
  if (allocation == nullptr) return nullptr;
  std::uint8_t* block = allocation + sizeof(BlockHeader);
  if (large) {
    const auto address = reinterpret_cast<std::uintptr_t>(allocation);
    block = allocation + (kPageSize - address % kPageSize) + LargeBlockOffset();
  }
  const BlockHeader header{allocation, size};
  std::memcpy(block - sizeof header, &header, sizeof header);
  return block;
}

void ReleaseBlock(std::uint8_t* block) { std::free(HeaderOf(block).allocation); }

// The smallest kept block that holds `size` bytes, taken off the list.
std::uint8_t* TakeKeptBlock(std::size_t size) {
  auto best = keptBlocks.end();
  for (auto it = keptBlocks.begin(); it != keptBlocks.end(); ++it)
    if (HeaderOf(*it).capacity >= size &&
        (best == keptBlocks.end() || HeaderOf(*it).capacity < HeaderOf(*best).capacity))
      best = it;
  if (best == keptBlocks.end()) return nullptr;
  std::uint8_t* block = *best;
  keptBlocks.erase(best);
  return block;
}

}  // namespace

void UseStbMemoryMode(MemoryMode mode) {
  currentMode = mode;
  if (mode == MemoryMode::Warm) return;
  for (std::uint8_t* block : keptBlocks) ReleaseBlock(block);
  keptBlocks.clear();
}

extern "C" void* BenchStbMalloc(std::size_t size) {
  std::uint8_t* kept = currentMode == MemoryMode::Warm ? TakeKeptBlock(size) : nullptr;
  return kept != nullptr ? kept : NewBlock(size);
}

extern "C" void BenchStbFree(void* block) {
  if (block == nullptr) return;
  auto* bytes = static_cast<std::uint8_t*>(block);
  if (currentMode == MemoryMode::Fresh) {
    ReleaseBlock(bytes);
    return;
  }
  if (keptBlocks.size() == kKeptBlocks) {
    ReleaseBlock(keptBlocks.front());
    keptBlocks.erase(keptBlocks.begin());
  }
  keptBlocks.push_back(bytes);
}

extern "C" void* BenchStbRealloc(void* block, std::size_t size) {
  if (block == nullptr) return BenchStbMalloc(size);
  const std::size_t capacity = HeaderOf(block).capacity;
  if (capacity >= size) return block;
  void* grown = BenchStbMalloc(size);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, block, capacity);
  BenchStbFree(block);
  return grown;
}
