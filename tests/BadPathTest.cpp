// Paths that name no file: the query and the decoder answer 103 and leave
// the record, the buffer and the palette as the host passed them; the save
// answers 104 and leaves nothing behind. Every path refusal of the exports
// is a row here. (A read-only target is not among them: the tests run as
// root, for whom no such file exists.)
#include <gtest/gtest.h>

#include "HostSequence.h"
#include "ModuleUnderTest.h"
#include "TestFiles.h"

namespace {

using BadPath = ModuleTest;

struct BadPathCase {
  const char* name;
  HostPath path;
  bool readOnly;  // a save would create the file: only reading is refused
};

void ExpectSavingRefused(const ModuleExports& module, const HostPath& path) {
  const FormatInfo info = HostRecord(2, 1, 24);
  const Bytes pixels(8, 0x40);
  EXPECT_EQ(module.encodeFormat(path.c_str(), &info, pixels.data(), nullptr), ResultOpenWriteFailed) << "save";
  EXPECT_FALSE(FileExists(path)) << "the save left a file";
}

TEST_F(BadPath, RefusedWithoutTouchingAnything) {
  const Bytes fileBytes = BytesOf("P5 2 1 255\n\x07\x09");
  const HostPath file = WriteTestFile(u"good.pgm", fileBytes);
  const BadPathCase cases[] = {
      {"missing file", TestPath(u"missing.pgm"), true},
      {"the current folder", HostPathOf(u"."), false},
      {"the parent folder", HostPathOf(u".."), false},
      {"empty path", HostPath(), false},
      {"unpaired high surrogate", HostPathOf(std::u16string(u"bad") + char16_t(0xD800) + u"name.pgm"), false},
      {"unpaired low surrogate at the end", HostPathOf(std::u16string(u"bad.pgm") + char16_t(0xDC00)), false},
      {"a file used as a folder", file + HostPathOf(u"/inside.pgm"), false},
      {"a missing folder", TestPath(u"no-such-folder") + HostPathOf(u"/inside.pgm"), false},
      {"40000 code units", HostPath(40000, Utf16Char('a')), false},
  };
  for (const BadPathCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectReadingRefused(c.path);
    if (!c.readOnly) ExpectSavingRefused(module, c.path);
  }
  EXPECT_EQ(ReadFileBytes(file), fileBytes) << "the file used as a folder was changed";
}

}  // namespace
