// The target's name on Linux: the path resolved as an open by this process
// would resolve it, links and all, and the name found that the file it
// reaches (or the missing file it leads to) is known by, each link left a
// link. Nothing here follows a link that the kernel would not follow.
//
// Calling sequence: the caller puts the target's path in `target`; then
// ResolveTarget, which leaves in `target` the name the save replaces or
// creates; the caller opens that name's folder and checks the name again.
//
// Error handling: nothing here throws or allocates; the result says what
// the look found, and Refused stands for every failure of the system's
// calls as well.
#pragma once

#include <limits.h>
#include <sys/types.h>

namespace linux_save {

// What one look at the target found.
enum class TargetLookup {
  Found,              // a regular file, at the name the path leads to
  Absent,             // nothing, where a new file may be put
  ReplacedMeanwhile,  // another save's rename was under way: look again
  Refused,            // a link the system would not follow, a non-file, or a file it may not write
};

// Lets the kernel resolve the path `target`, links and all, as an open by
// this process would, and notes the file it reaches (`device`, `inode`);
// then finds the name that file is known by and leaves it in `target`
// (`pathBuffer` holds a link's text on the way). Only a regular file is
// ever replaced or written, so that a save never replaces a device with a
// file.
TargetLookup ResolveTarget(char (&target)[PATH_MAX], char (&pathBuffer)[PATH_MAX], dev_t& device, ino_t& inode);

}  // namespace linux_save
