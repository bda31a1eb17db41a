// What the two systems' platform layers share: the save's buffer, the
// temporary file's name and the loop that finds a free one, how a saved
// file begins, the mark a save's new file bears and how much of a folder a
// sweep lists. Included only by the two systems' saves (SaveLinux.cpp,
// SaveWindows.cpp and their leaves) and the tests that plant files at such
// names.
#pragma once

#include <cstddef>
#include <cstdint>

#include "HostTypes.h"
#include "PnmVersion.h"

namespace platform_shared {

// The save stream's buffer, part of the save's one block: rows are usually
// far smaller, and gathering them spares the system a write call every few
// rows of a big image. The writer's blocks of lines pass it on both
// systems (WritePiecesStraight).
constexpr std::size_t kSaveBufferSize = 64 * 1024;

// A new file is created beside the target under this name, the 16 hex
// digits chosen anew for each attempt.
constexpr char kTemporaryPrefix[] = ".QEL_PNM-";
constexpr char kTemporarySuffix[] = ".tmp";
constexpr std::size_t kTemporaryDigits = 16;
// The temporary file's name without its folder, in code units.
constexpr std::size_t kTemporaryNameLength =
    sizeof kTemporaryPrefix - 1 + kTemporaryDigits + sizeof kTemporarySuffix - 1;
// The temporary names fixed for a new file's owner, which a save tries
// first and a sweep looks up without listing the folder (Linux).
constexpr int kFixedTemporaryNames = 16;
// The random temporary names a save tries before it gives up: after the
// fixed ones where there are some, else alone (Windows).
constexpr int kRandomTemporaryNames = 16;

// How every file this module saves begins, as the writer writes it: the
// magic of one of the six kinds on a line of its own, then the comment line
// with the maker's web address. A sweep takes a file at a temporary name
// only if it begins so (or is empty) and bears a save's mark
// (kUnfinishedAccessSeconds): an image the module saved begins so too.
constexpr char kSavedCommentLine[] = "# https://" PNM_WEB_ADDRESS "\n";
constexpr std::size_t kSaveHeaderStartLength = 3 + sizeof kSavedCommentLine - 1;

inline bool BeginsAsSaved(const char* start, std::size_t size) {
  if (size < kSaveHeaderStartLength || start[0] != 'P' || start[1] < '1' || start[1] > '6' || start[2] != '\n')
    return false;
  for (std::size_t i = 0; i + 1 < sizeof kSavedCommentLine; ++i)
    if (start[3 + i] != kSavedCommentLine[i]) return false;
  return true;
}

// The access time a save's new file bears until it has the target's name
// (natively from its creation; on Windows, where a write counts as an
// access, from its last write), 2037-03-17 00:00:00 UTC: ahead of the
// clock, so that a read leaves it alone (Linux's `relatime` sets a time
// that is behind the file's changes), before 2038, which file systems with
// 32-bit times (ext4 with small inodes, XFS without big timestamps) keep,
// and in whole seconds, which exFAT keeps (its access time counts in 2 s).
// A sweep takes only a file that bears it. The save sets it to the present
// once the file has the name, so a file it saved and the user then copied
// or moved to such a name (or restored there) does not bear it; a rename
// does not change it, so a leftover of a killed save does.
constexpr std::int64_t kUnfinishedAccessSeconds = 2120860800;

// The most entries of a folder's listing that one save's sweep looks at,
// so that nobody can make every save slow by filling a folder with names
// (about a millisecond's work, warm). What lies beyond is left for a later
// save, once the folder is shorter.
constexpr int kListedEntries = 1024;

// What a save finds at its path before it creates anything.
enum class TargetState { Missing, RegularFile, Refused };

// Scatters the bits of a few changing numbers (process, thread, clock,
// attempt) over the whole word, so that two saves seldom meet on a name.
inline std::uint64_t SplitMix64(std::uint64_t value) {
  value += 0x9E3779B97F4A7C15u;
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9u;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBu;
  return value ^ (value >> 31);
}

// Writes the temporary name numbered by `value` (no terminator) at `out`,
// which has room for kTemporaryNameLength code units.
template <typename Char>
void WriteTemporaryName(Char* out, std::uint64_t value) noexcept {
  for (const char* c = kTemporaryPrefix; *c != 0; ++c) *out++ = static_cast<Char>(*c);
  for (std::size_t i = 0; i < kTemporaryDigits; ++i)
    *out++ = static_cast<Char>("0123456789abcdef"[(value >> (4 * i)) & 15u]);
  for (const char* c = kTemporarySuffix; *c != 0; ++c) *out++ = static_cast<Char>(*c);
}

// What one attempt at a temporary name came to.
enum class NameAttempt { Made, Taken, Failed };

// Tries the names numbered 0, 1, ... with `attempt` until one is made, one
// fails for another reason than being taken, or `attempts` have been tried;
// returns how the last one went (Taken when every name was).
template <typename Attempt>
NameAttempt FindFreeName(int attempts, Attempt attempt) {
  NameAttempt outcome = NameAttempt::Taken;
  for (int number = 0; number < attempts && outcome == NameAttempt::Taken; ++number) outcome = attempt(number);
  return outcome;
}

}  // namespace platform_shared
