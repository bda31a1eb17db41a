// The save's new file on Linux, from its making beside the target to its
// name or its removal: the temporary names, the live lock and the mark a
// sweep goes by, and the sweep of what killed saves left. Only this save's
// own new file is "the replacement"; nothing here knows the target but by
// its folder and its name.
//
// The new file's life:
//
//   made ----------> held ---------------> named (at the target's name)
//   CreateReplacement: unnamed,            LinkUnnamed (a missing target), or
//   or at a temporary name; held as        LinkAtTemporaryName then
//   live and marked unfinished at once     RenameOverTarget; then MarkFinished
//                      |
//                      +--------------> dropped
//                                       DropReplacement, or DropTemporaryName
//                                       while open and DropClosedTemporaryName
//                                       once closed
//
// Calling sequence: SweepOrphanedTemporaries, then CreateReplacement; the
// image is written through the descriptor; then the name is given, or the
// file dropped. A NewFile is the caller's, zeroed of its name
// (`temporary[0] = 0`) before CreateReplacement; `folder` is always the
// target's folder, open for names (O_PATH will do).
//
// Error handling: nothing here throws or allocates. A function that can
// fail says so by -1 or false with errno set by the system's call that
// failed; a sweep never fails, it keeps what it cannot take.
#pragma once

#include <sys/types.h>

#include "PlatformShared.h"

namespace linux_save {

constexpr std::size_t kTemporaryNameSize = platform_shared::kTemporaryNameLength + 1;

// This save's new file, as far as its making and naming go.
struct NewFile {
  uid_t owner;                         // whose it will be, which picks its temporary names
  bool unnamed;                        // made without a name (O_TMPFILE), else at `temporary`
  char temporary[kTemporaryNameSize];  // empty while it has no temporary name
};

// Removes what killed saves of `owner` left in the folder at temporary
// names, and nothing a live save holds or a user made.
void SweepOrphanedTemporaries(int folder, uid_t owner);

// Makes the new file in the folder and holds it as live: unnamed where the
// file system can, else at a free temporary name of `file.owner`. Open to
// this process only where `ofExistingTarget` (its identity comes next);
// else with a new file's usual mode. -1 with errno set (EEXIST when every
// name was taken).
int CreateReplacement(int folder, NewFile& file, bool ofExistingTarget);

// Gives the unnamed file `descriptor` the name `name` in the folder; 0, or
// -1 with errno set (EEXIST when the name is taken).
int LinkUnnamed(int descriptor, int folder, const char* name);

// Gives the unnamed file a free temporary name, as a named new file has;
// false when none could be had.
bool LinkAtTemporaryName(int folder, NewFile& file, int descriptor);

// Renames the file at its temporary name over `leaf`, in one step; false
// with errno set by the rename, the temporary name kept.
bool RenameOverTarget(int folder, NewFile& file, const char* leaf);

// The new file, at the target's name, is no save's leftover any more.
void MarkFinished(int descriptor);

// Removes the temporary name while the file is open and so held as live;
// a name the file system keeps for an open file stays for
// DropClosedTemporaryName.
void DropTemporaryName(int folder, NewFile& file);
// What DropTemporaryName could not remove, once the file is closed.
void DropClosedTemporaryName(int folder, NewFile& file);
// Both, with the file closed between them.
void DropReplacement(int folder, NewFile& file, int descriptor);

}  // namespace linux_save
