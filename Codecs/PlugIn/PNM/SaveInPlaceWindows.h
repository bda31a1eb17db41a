// The whole image put over the target itself on Windows: for a folder
// that takes no new file while the target is writable, and for a target
// that another program holds without sharing its deletion. Used only by
// SaveWindows.cpp, the save's policy.
//
// Calling sequence: OpenTargetForWriting to learn whether the target takes
// writes at all (closing the handle again); WriteInPlace once the whole
// image is in the replacement and flushed.
// Error handling: WriteInPlace answers false when the room is short or the
// system refuses a step. It makes sure of the room first (the target grown
// to the new length, and the free room asked where a rewrite needs new
// room), so that a full disk refuses the save while the old bytes are all
// there; only an I/O error or a crash in the middle of the write can still
// cost the old file.
#pragma once

#include <windows.h>

#include "PlatformShared.h"

namespace platform_windows {

// The target opened for writing, shared as readers share it; a file on a
// disk or INVALID_HANDLE_VALUE.
HANDLE OpenTargetForWriting(const wchar_t* target);

// Copies the whole of `from` (the replacement) over `target`, through
// `buffer`; true once the target holds it, cut to its length and flushed.
bool WriteInPlace(HANDLE from, const wchar_t* target, char (&buffer)[platform_shared::kSaveBufferSize]);

}  // namespace platform_windows
