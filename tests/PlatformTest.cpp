// The platform layer: opening by UTF-16 path, and text cut into fields.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Platform.h"
#include "TestFiles.h"
#include "Text.h"

namespace {

TEST(CopyTextToField, CutsToCapacityMinusOneAndTerminates) {
  struct Case {
    std::size_t capacity;
    std::u16string expected;
  };
  const Case cases[] = {{1, u""}, {2, u"a"}, {4, u"abc"}, {5, u"abcd"}, {6, u"abcd"}};
  for (const Case& c : cases) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity));
    Utf16Char field[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    CopyTextToField(field, c.capacity, u"abcd");
    EXPECT_EQ(std::u16string(field, field + c.expected.size()), c.expected);
    EXPECT_EQ(field[c.expected.size()], 0);
    EXPECT_EQ(field[c.expected.size() + 1], 9);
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

// The exports refuse a null path before they open anything; every other
// path that names no file is a row of BadPathTest.cpp, through the exports.
TEST(OpenFile, RefusesANullPath) {
  EXPECT_EQ(OpenFileForReading(nullptr), nullptr);
  EXPECT_EQ(OpenFileForWriting(nullptr), nullptr);
  EXPECT_FALSE(RemoveFile(nullptr));
}

TEST(OpenFile, WritesAndReadsANonAsciiName) {
  const std::u16string name = u"r\u00e9sum\u00e9-\u753b\u50cf-\U0001F600.bin";
  std::FILE* out = OpenFileForWriting(HostPathOf(name).c_str());
  ASSERT_NE(out, nullptr);
  // Binary: a line feed must not become a carriage return and line feed.
  const char bytes[] = {'a', '\n', '\r', 0x1A, 'b'};
  ASSERT_EQ(std::fwrite(bytes, 1, sizeof bytes, out), sizeof bytes);
  ASSERT_EQ(std::fclose(out), 0);

  std::FILE* in = OpenFileForReading(HostPathOf(name).c_str());
  ASSERT_NE(in, nullptr);
  char back[16] = {};
  EXPECT_EQ(std::fread(back, 1, sizeof back, in), sizeof bytes);
  EXPECT_EQ(std::string(back, sizeof bytes), std::string(bytes, sizeof bytes));
  std::fclose(in);
  EXPECT_TRUE(RemoveFile(HostPathOf(name).c_str()));
}

}  // namespace
