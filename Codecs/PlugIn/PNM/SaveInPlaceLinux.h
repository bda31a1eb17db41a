// The whole image put over the target itself on Linux, where a new file
// cannot take the target's place: room for all of it made sure of before a
// byte of the target changes, cloned where the file system can (a snapshot
// of the target taken first), else copied; then cut to its length and
// synced.
//
// Calling sequence: OpenTargetItself; then, for a target written straight
// over, ReserveLength before its first byte and FinishInPlace after its
// last, or, for an image made whole in a file of its own first
// (`scratch`), WriteInPlace at the end. The caller closes the target.
//
// Error handling: nothing here throws or allocates; false says the bytes
// are not (all) in place, with errno set by the call that failed.
// IsShortOfRoom tells a failure for want of room from any other.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace linux_save {

// Opens the target itself for writing, with its length before: `leaf` in
// `folder`, never through a link, and only if it is the very regular file
// (`device`, `inode`) the path led to when the save began, so that nothing
// put at the name meanwhile is written. -1 with errno set on failure.
int OpenTargetItself(int folder, const char* leaf, dev_t device, ino_t inode, std::uint64_t& oldLength);

// Forces the written bytes to the disk; true where the file system has no
// way to.
bool SyncToDisk(int descriptor);

// Whether `error` says the room is not there (a full disk, a quota, the
// file-size limit).
bool IsShortOfRoom(int error);

// Makes room for `wanted` bytes in the target (`oldLength` long) before a
// byte of it changes; false where the room is not there or cannot be made
// sure of (a file system that writes an overwrite to new blocks).
// `sharesNoBlocks`: a refused clone has shown that the target shares no
// blocks with another file.
bool ReserveLength(int descriptor, std::uint64_t wanted, std::uint64_t oldLength, bool sharesNoBlocks);

// Cuts the target written in place to `length`, syncs it and checks that
// it holds that length.
bool FinishInPlace(int descriptor, off_t length);

// Puts the complete image in `scratch` over the open target (`oldLength`
// long), a snapshot made in `folder` where the file system clones.
bool WriteInPlace(int folder, int target, std::uint64_t oldLength, int scratch);

}  // namespace linux_save
