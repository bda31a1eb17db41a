// The identity copy on Linux: a new file given the owner, group, extended
// attributes (the access ACL among them) and mode of the file it is to
// replace, read from that file open, never by its name.
//
// Calling sequence: open the target (O_NOFOLLOW), fstat it into `target`,
// then CopyIdentity onto the new file before a byte of the image is in it
// and before it has a name; close the target.
//
// Error handling: nothing here throws; the result says what happened, and
// errno is left as the call that failed set it.
#pragma once

#include <sys/stat.h>

namespace linux_save {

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
