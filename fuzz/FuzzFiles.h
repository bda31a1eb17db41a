// Helpers shared by the fuzz targets: the exports take file paths, so each
// input goes through a file of its own process's (the PID is in its name, so
// parallel workers never share one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "HostText.h"

// A path in the temporary folder unique to this process and `role`
// ("input", "output"); removed when the process exits normally.
HostPath ProcessTempPath(const char* role);

// Replaces the file at `path` with `size` bytes of `data`; aborts on error,
// since a fuzz run that cannot write its input tests nothing.
void WriteWholeFile(const HostPath& path, const std::uint8_t* data, std::size_t size);

// Stops the run with a message: a broken property is a finding like a crash.
[[noreturn]] void FuzzFailure(const char* what);
