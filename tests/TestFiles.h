// Files for tests: each test writes beside its own name in the test
// program's working folder, so tests running in parallel never share one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "HostText.h"

using Bytes = std::vector<std::uint8_t>;

// The bytes of a string literal, without its terminating zero:
// BytesOf("P5 2 1 255\n\x01\x02").
template <std::size_t N>
Bytes BytesOf(const char (&text)[N]) {
  return Bytes(text, text + N - 1);
}

// A path unique to the running test: "<Suite>.<Test>-<name>".
HostPath TestPath(const std::u16string& name);

// Writes `bytes` to `path` (replacing it); fails the test on error.
void WriteFileBytes(const HostPath& path, const Bytes& bytes);
// Writes `bytes` to a fresh TestPath(name) and returns that path.
HostPath WriteTestFile(const std::u16string& name, const Bytes& bytes);
// The whole file, or an empty vector when it does not open.
Bytes ReadFileBytes(const HostPath& path);
bool FileExists(const HostPath& path);
