// A decode through the reader alone, with a read-ahead of the test's own
// size: the kernel and read-ahead tests compare every size and every
// kernel with a one-byte read-ahead, where no shortcut is ever possible.
#pragma once

#include <cstddef>

#include "TestFiles.h"

// A buffer whose every byte differs from its neighbours, so that a kernel
// that keeps a fill byte it should have written, or writes one it should
// have kept, shows.
Bytes StartingBuffer(std::size_t size);

struct ReadAheadDecode {
  // Lines read straight into their rows where the reader can, as the
  // stream does by default; with it off every byte passes through the
  // read-ahead, which for a one-byte read-ahead is the reference.
  bool scattered = true;
  // The host's buffer this far into a larger block, whose bytes around it
  // must stay as they were.
  std::size_t offset = 0;
  // The buffer starts as StartingBuffer gives it, else every byte 0xEE.
  bool patterned = false;
};

// The decoded buffer, or nothing when the file cannot be opened or its
// header is refused.
Bytes DecodeWithReadAhead(const HostPath& path, std::size_t capacity, const ReadAheadDecode& how = {});
