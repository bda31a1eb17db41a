// Paths that name no readable file: the query and the decoder answer 103
// and leave the record, the buffer and the palette as the host passed them.
// Paths that name no file that can be created: the save answers 104 and
// leaves nothing behind. (A read-only target is not among them: the tests
// run as root, for whom no such file exists.)
#include <gtest/gtest.h>

#include <cstring>

#include "HostSequence.h"
#include "ModuleUnderTest.h"
#include "TestFiles.h"

namespace {

HostPath Units(const std::u16string& text) { return HostPath(text.begin(), text.end()); }

TEST(BadPath, QueryAndDecodeRefuseWith103AndTouchNothing) {
  ASSERT_NE(Module().getFormatInfo, nullptr);
  ASSERT_NE(Module().decodeFormat, nullptr);
  const HostPath file = WriteTestFile(u"good.pgm", BytesOf("P5 2 1 255\n\x07\x09"));
  struct Case {
    const char* name;
    HostPath path;
  };
  const Case cases[] = {
      {"missing file", TestPath(u"missing.pgm")},
      {"the current folder", Units(u".")},
      {"the parent folder", Units(u"..")},
      {"empty path", HostPath()},
      {"unpaired high surrogate", Units(std::u16string(u"bad") + char16_t(0xD800) + u"name.pgm")},
      {"unpaired low surrogate at the end", Units(std::u16string(u"bad.pgm") + char16_t(0xDC00))},
      {"a file used as a folder", file + Units(u"/inside.pgm")},
      {"40000 code units", HostPath(40000, Utf16Char('a'))},
  };
  for (const Case& c : cases) {
    FormatInfo info = HostQueryRecord();
    const FormatInfo before = info;
    EXPECT_EQ(Module().getFormatInfo(c.path.c_str(), &info), ResultOpenReadFailed) << c.name << ": query";
    EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0) << c.name << ": the query wrote the record";

    // As if the query had described the good file.
    FormatInfo described = before;
    described.width = 2;
    described.height = 1;
    described.bitsPerPixel = 8;
    const FormatInfo describedBefore = described;
    Bytes pixels(4, kHostPixelFill);
    Bytes palette(kFullPaletteBytes, kHostPaletteFill);
    EXPECT_EQ(Module().decodeFormat(c.path.c_str(), &described, pixels.data(), palette.data()), ResultOpenReadFailed)
        << c.name << ": decode";
    EXPECT_EQ(std::memcmp(&described, &describedBefore, sizeof described), 0) << c.name << ": decode wrote the record";
    EXPECT_EQ(pixels, Bytes(4, kHostPixelFill)) << c.name << ": decode wrote the buffer";
    EXPECT_EQ(palette, Bytes(kFullPaletteBytes, kHostPaletteFill)) << c.name << ": decode wrote the palette";
  }
}

TEST(BadPath, SaveRefusesWith104AndLeavesNothing) {
  ASSERT_NE(Module().encodeFormat, nullptr);
  const HostPath file = WriteTestFile(u"plain-file.pgm", BytesOf("P5 2 1 255\n\x07\x09"));
  struct Case {
    const char* name;
    HostPath path;
  };
  const Case cases[] = {
      {"the current folder", Units(u".")},
      {"empty path", HostPath()},
      {"unpaired high surrogate", Units(std::u16string(u"bad") + char16_t(0xD800) + u"name.ppm")},
      {"unpaired low surrogate at the end", Units(std::u16string(u"bad.ppm") + char16_t(0xDC00))},
      {"a file used as a folder", file + Units(u"/inside.ppm")},
      {"a missing folder", TestPath(u"no-such-folder") + Units(u"/saved.ppm")},
      {"40000 code units", HostPath(40000, Utf16Char('a'))},
  };
  FormatInfo info{};
  info.width = 2;
  info.height = 1;
  info.bitsPerPixel = 24;
  const Bytes pixels(8, 0x40);
  for (const Case& c : cases) {
    EXPECT_EQ(Module().encodeFormat(c.path.c_str(), &info, pixels.data(), nullptr), ResultOpenWriteFailed) << c.name;
    if (!c.path.empty() && c.path != Units(u".")) {
      EXPECT_FALSE(FileExists(c.path)) << c.name << ": a file was left";
    }
  }
  EXPECT_EQ(ReadFileBytes(file), BytesOf("P5 2 1 255\n\x07\x09")) << "the file used as a folder was changed";
}

}  // namespace
