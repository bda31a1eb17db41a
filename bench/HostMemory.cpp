#include "HostMemory.h"

#include <algorithm>
#include <cstring>

#include "Platform.h"

namespace {

constexpr std::size_t kCacheLineBytes = 64;
constexpr std::size_t kLeastFlushBytes = std::size_t{64} << 20;

}  // namespace

const char* NameOf(MemoryMode mode) { return mode == MemoryMode::Fresh ? "fresh" : "warm"; }

const char* NameOf(CacheState state) { return state == CacheState::Cold ? "cold" : "warm"; }

std::vector<Placement> HostPlacements() { return {kPageAligned, {16}, {64}, {2048 + 16}}; }

std::size_t CacheFlushBytes() {
  return std::max<std::size_t>(3 * static_cast<std::size_t>(LastLevelCacheBytes()), kLeastFlushBytes);
}

void FlushProcessorCaches() {
  // Allocated and first touched on the first call, outside any timed region.
  static const HostBlock flush = [] {
    HostBlock block = AllocateHostBlock(CacheFlushBytes(), kPageAligned);
    if (block.data != nullptr) std::memset(block.data, 0, block.size);
    return block;
  }();
  if (flush.data == nullptr) return;
  // Volatile, so that the compiler keeps every access: each line is read
  // and written, which also writes back what the caller left dirty.
  volatile std::uint8_t* bytes = flush.data;
  for (std::size_t i = 0; i < flush.size; i += kCacheLineBytes) bytes[i] = static_cast<std::uint8_t>(bytes[i] + 1);
}

std::string NameOf(Placement placement) {
  return placement.offset == 0 ? "page" : "page+" + std::to_string(placement.offset);
}

HostBlock AllocateHostBlock(std::size_t size, Placement placement) {
  HostBlock block;
  // A page to reach the next boundary and one for the offset past it (less
  // than a page).
  block.storage.reset(static_cast<std::uint8_t*>(std::malloc(size + 2 * kPageSize)));
  if (block.storage == nullptr) return block;
  const auto address = reinterpret_cast<std::uintptr_t>(block.storage.get());
  const std::size_t toBoundary = (kPageSize - address % kPageSize) % kPageSize;
  block.data = block.storage.get() + toBoundary + placement.offset;
  block.size = size;
  return block;
}
