// The platform layer: opening by UTF-16 path, and text cut into fields.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Platform.h"
#include "Text.h"

namespace {

std::basic_string<Utf16Char> Path(const std::u16string& text) {
  return std::basic_string<Utf16Char>(text.begin(), text.end());
}

TEST(CopyTextToField, CutsToCapacityMinusOneAndTerminates) {
  struct Case {
    std::size_t capacity;
    std::u16string expected;
  };
  const Case cases[] = {{1, u""}, {2, u"a"}, {4, u"abc"}, {5, u"abcd"}, {6, u"abcd"}};
  for (const Case& c : cases) {
    Utf16Char field[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    CopyTextToField(field, c.capacity, u"abcd");
    EXPECT_EQ(std::u16string(field, field + c.expected.size()), c.expected) << "capacity " << c.capacity;
    EXPECT_EQ(field[c.expected.size()], 0) << "capacity " << c.capacity;
    EXPECT_EQ(field[c.expected.size() + 1], 9) << "capacity " << c.capacity;
  }
  Utf16Char untouched[1] = {9};
  CopyTextToField(untouched, 0, u"abcd");
  EXPECT_EQ(untouched[0], 9);
}

TEST(FormatTextToField, ReplacesTheArgumentAndCuts) {
  Utf16Char field[16];
  FormatTextToField(field, 16, u"v (%s)", "Aug  1 2021");
  EXPECT_EQ(std::u16string(field, field + 14), u"v (Aug  1 2021");
  EXPECT_EQ(field[14], u')');
  EXPECT_EQ(field[15], 0);
  FormatTextToField(field, 6, u"v (%s)", "Aug  1 2021");
  EXPECT_EQ(std::u16string(field, field + 5), u"v (Au");
  EXPECT_EQ(field[5], 0);
}

TEST(OpenFile, RefusesPathsThatNameNoFile) {
  const std::u16string unpaired = std::u16string(u"bad") + char16_t(0xD800) + u"name";
  const std::u16string lonelyLow = std::u16string(u"bad") + char16_t(0xDC00);
  for (const std::u16string& path : {std::u16string(), unpaired, lonelyLow, std::u16string(u"no-such-file.pnm")}) {
    EXPECT_EQ(OpenFileForReading(Path(path).c_str()), nullptr);
  }
  EXPECT_EQ(OpenFileForReading(nullptr), nullptr);
  EXPECT_EQ(OpenFileForWriting(nullptr), nullptr);
  EXPECT_EQ(OpenFileForWriting(Path(unpaired).c_str()), nullptr);
  // A directory opens on POSIX but never does on Windows; both refuse here.
  EXPECT_EQ(OpenFileForReading(Path(u".").c_str()), nullptr);
  EXPECT_EQ(OpenFileForWriting(Path(u".").c_str()), nullptr);
}

TEST(OpenFile, WritesAndReadsANonAsciiName) {
  const std::u16string name = u"r\u00e9sum\u00e9-\u753b\u50cf-\U0001F600.bin";
  std::FILE* out = OpenFileForWriting(Path(name).c_str());
  ASSERT_NE(out, nullptr);
  // Binary: a line feed must not become a carriage return and line feed.
  const char bytes[] = {'a', '\n', '\r', 0x1A, 'b'};
  ASSERT_EQ(std::fwrite(bytes, 1, sizeof bytes, out), sizeof bytes);
  ASSERT_EQ(std::fclose(out), 0);

  std::FILE* in = OpenFileForReading(Path(name).c_str());
  ASSERT_NE(in, nullptr);
  char back[16] = {};
  EXPECT_EQ(std::fread(back, 1, sizeof back, in), sizeof bytes);
  EXPECT_EQ(std::string(back, sizeof bytes), std::string(bytes, sizeof bytes));
  std::fclose(in);
  EXPECT_TRUE(RemoveFile(Path(name).c_str()));
}

}  // namespace
