// The two things every side of the boundary must agree on per system: how
// an export is marked and which code-unit type host text is made of. Kept
// apart from the platform layer so that text handling needs nothing else.
#pragma once

#if defined(_WIN32)
// Exports come from the module-definition file; nothing to mark here.
#define PNM_EXPORT
// Host paths and text buffers: the host passes wchar_t strings on Windows.
using Utf16Char = wchar_t;
#else
#define PNM_EXPORT __attribute__((visibility("default")))
using Utf16Char = char16_t;
#endif

static_assert(sizeof(Utf16Char) == 2, "host text is made of 16-bit code units");
