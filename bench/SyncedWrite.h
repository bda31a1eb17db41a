// The writing floor that syncs as a save does: the finished file written
// with one fwrite, then forced to the disk with its folder (natively the
// file's and the folder's fsync, as the save's commit makes them; on
// Windows the file's flush, the one the save makes).
#pragma once

#include <filesystem>

#include "BenchImages.h"

// False when the file cannot be written or synced.
bool WriteAndSync(const std::filesystem::path& path, const Bytes& image);
