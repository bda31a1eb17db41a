// The save's new file on Windows, "the replacement": made under a fresh
// temporary name beside the target (or in the user's temporary folder),
// held, marked, then named (renamed over the target) or dropped; and the
// sweep of the replacements that saves ended by a crash or a kill left.
// Used only by SaveWindows.cpp, the save's policy.
//
// The replacement's life:
//
//   made --> held --+--> marked --+--> named
//                   |             |
//                   +-------------+--> dropped
//
// - made: CreateReplacement, under a fresh marked name, and at once marked
//   for deletion, so that it goes with its last handle.
// - held: its handle open (owned by the save's stream), which keeps every
//   sweep out; should the process die, the deletion mark takes the file.
// - marked: MarkUnfinished once the last byte is written, before the
//   rename: the access time that tells a sweep a save left it.
// - named: RenameOverTarget (the deletion mark off just before, back on a
//   refusal), then MarkFinished and FlushRename; it is the target now.
// - dropped: DropReplacement once its stream is closed: the deletion mark
//   took it, else it is deleted by name. A replacement whose bytes were
//   written over the target (SaveInPlaceWindows.h) ends so too.
//
// Calling sequence:
// - SweepOrphanedTemporaries(replacement) once `path` holds the folder,
//   then CreateReplacement(replacement); the handle goes to the save's stream.
// - Once the bytes are written and flushed, MarkUnfinished, then
//   RenameOverTarget until it answers Done or the policy gives up; after
//   Done, MarkFinished and FlushRename.
// - After the stream is closed, DropReplacement, whatever happened.
// Error handling: CreateReplacement answers INVALID_HANDLE_VALUE with the
// system's reason in GetLastError; RenameOverTarget tells a target held by
// another program (worth another try) from a failure; the sweep, the marks
// and the flush of the rename report nothing: the save goes on without them.
#pragma once

#include <windows.h>

#include <cstddef>

namespace platform_windows {

// This save's new file, in the save's one block.
struct NewFile {
  HANDLE file;  // owned by the save's stream once that is open
  // The folder, then the temporary name: room for the longest temporary
  // name after `numberAt`, and for the sweep's pattern there.
  wchar_t* path;
  std::size_t numberAt;  // where the temporary name starts
  bool markedForDeletion;
  bool renamed;  // the replacement is now the target
  bool volumeKnown;
  DWORD volume;  // the serial number of the replacement's volume
};

// Creates the replacement under a fresh name in `replacement.path`'s folder
// and marks it for deletion; its handle, or INVALID_HANDLE_VALUE.
HANDLE CreateReplacement(NewFile& replacement);

// Deletes the replacement by name unless it bears the deletion mark or has
// become the target; its handle is closed already.
void DropReplacement(const NewFile& replacement);

// Gives the written replacement a save's access time, the sweep's sign.
void MarkUnfinished(HANDLE file);

// Gives the renamed replacement the present as its access time.
void MarkFinished(HANDLE file);

enum class Rename { Done, TargetHeld, Failed };

// One attempt at renaming the replacement over the target that `request`
// names (`requestSize` bytes).
Rename RenameOverTarget(NewFile& replacement, FILE_RENAME_INFO* request, DWORD requestSize);

// Makes the rename durable.
void FlushRename(const NewFile& replacement);

// Removes what dead saves left in `replacement.path`'s folder, when the
// folder is due, using the room after `numberAt` for its pattern and the
// names it finds (the terminator stays where it was).
void SweepOrphanedTemporaries(NewFile& replacement);

}  // namespace platform_windows
