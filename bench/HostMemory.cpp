#include "HostMemory.h"

const char* NameOf(MemoryMode mode) { return mode == MemoryMode::Fresh ? "fresh" : "warm"; }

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
