// The identity copy on Linux: a new file given the owner, group, extended
// attributes (the access ACL among them) and mode of the file it is to
// replace, read from that file open, never by its name.
//
// Calling sequence: OpenToExamine, then CopyIdentity onto the new file
// before a byte of the image is in it and before it has a name; then the
// caller closes the examined file.
//
// Error handling: nothing here throws; the result says what happened, and
// errno is left as the call that failed set it.
#pragma once

#include <sys/stat.h>

namespace linux_save {

// Opens the file at `leaf` in `folder` to read its identity from, never
// through a link: for reading, else (a file its group may write but not
// read) for writing, which changes nothing without a write; its status in
// `status`. -1 with errno set by the open that failed, or ENOENT where the
// name holds anything but a regular file with one name.
int OpenToExamine(int folder, const char* leaf, struct stat& status);

// What CopyIdentity came to.
enum class Identity {
  Given,    // the new file has it all, and the target did not change meanwhile
  Refused,  // some part could not be read or given (another user's owner or
            // private attributes, a security label only a privilege sets)
  Changed,  // the target's owner, group or mode changed while it was read
};

// Gives `descriptor` the identity of the open file `examined`, whose status
// before is `target`. Owner and group are given apart, so that a group
// this process may give is not lost with an owner it may not; the mode
// comes last, because a change of owner clears the set-user-ID bits.
Identity CopyIdentity(int examined, const struct stat& target, int descriptor);

}  // namespace linux_save
