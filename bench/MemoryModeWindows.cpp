// Windows: our buffer and the floor's are the benchmark's own, so the only
// rival memory to keep warm is stb_image's, through the allocator it is
// compiled with here.
#include <cstring>
#include <vector>

#include "HostMemory.h"
#include "StbAllocator.h"

namespace {

// Each block carries its capacity in front, 16 bytes so that what follows
// stays aligned as malloc's blocks are.
constexpr std::size_t kHeaderSize = 16;
// stb_image holds at most two blocks at once (16-bit samples, then their
// 8-bit reduction); a few more cover the batch's sizes.
constexpr std::size_t kKeptBlocks = 8;

struct KeptBlock {
  void* block;
  std::size_t capacity;
};

MemoryMode currentMode = MemoryMode::Fresh;
std::vector<KeptBlock> keptBlocks;

std::size_t CapacityOf(void* block) {
  std::size_t capacity = 0;
  std::memcpy(&capacity, static_cast<std::uint8_t*>(block) - kHeaderSize, sizeof capacity);
  return capacity;
}

void* NewBlock(std::size_t size) {
  auto* raw = static_cast<std::uint8_t*>(std::malloc(size + kHeaderSize));
  if (raw == nullptr) return nullptr;
  std::memcpy(raw, &size, sizeof size);
  return raw + kHeaderSize;
}

void ReleaseBlock(void* block) { std::free(static_cast<std::uint8_t*>(block) - kHeaderSize); }

// The smallest kept block that holds `size` bytes, taken off the list.
void* TakeKeptBlock(std::size_t size) {
  auto best = keptBlocks.end();
  for (auto it = keptBlocks.begin(); it != keptBlocks.end(); ++it)
    if (it->capacity >= size && (best == keptBlocks.end() || it->capacity < best->capacity)) best = it;
  if (best == keptBlocks.end()) return nullptr;
  void* block = best->block;
  keptBlocks.erase(best);
  return block;
}

void ReleaseKeptBlocks() {
  for (const KeptBlock& kept : keptBlocks) ReleaseBlock(kept.block);
  keptBlocks.clear();
}

}  // namespace

extern "C" void* BenchStbMalloc(std::size_t size) {
  void* kept = currentMode == MemoryMode::Warm ? TakeKeptBlock(size) : nullptr;
  return kept != nullptr ? kept : NewBlock(size);
}

extern "C" void BenchStbFree(void* block) {
  if (block == nullptr) return;
  if (currentMode == MemoryMode::Fresh) {
    ReleaseBlock(block);
    return;
  }
  if (keptBlocks.size() == kKeptBlocks) {
    ReleaseBlock(keptBlocks.front().block);
    keptBlocks.erase(keptBlocks.begin());
  }
  keptBlocks.push_back({block, CapacityOf(block)});
}

extern "C" void* BenchStbRealloc(void* block, std::size_t size) {
  if (block == nullptr) return BenchStbMalloc(size);
  const std::size_t capacity = CapacityOf(block);
  if (capacity >= size) return block;
  void* grown = BenchStbMalloc(size);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, block, capacity);
  BenchStbFree(block);
  return grown;
}

void UseMemoryMode(MemoryMode mode) {
  currentMode = mode;
  if (mode == MemoryMode::Fresh) ReleaseKeptBlocks();
}

// glibc's offset, for comparison with the native table, and the Windows
// heap's as Wine gives it: large blocks (from about 1 MiB) start 64 bytes
// past a page.
std::vector<Placement> HostPlacements() { return {kPageAligned, {16}, {64}}; }

std::string RivalMemoryNote(MemoryMode mode) {
  return mode == MemoryMode::Fresh
             ? "stb_image's blocks come from malloc (fresh pages from about 1 MiB: the CRT's heap unmaps them on free)"
             : "stb_image's freed blocks are kept and reused by the allocator it is compiled with (the CRT's heap "
               "cannot keep them)";
}
