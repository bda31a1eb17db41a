// The platform layer: opening by UTF-16 path, and text cut into fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>

#include "Platform.h"
#include "TestFiles.h"
#include "HostText.h"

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

// Into a caller's buffer: the length is always told, the text and its zero
// written only when both fit, and no byte past the capacity is touched.
TEST(Utf16ToUtf8IntoABuffer, TellsTheLengthAndWritesOnlyWhatFits) {
  const HostPath text = HostPathOf(u"a\u00e9\U0001F600");  // 1 + 2 + 4 bytes
  const std::string utf8 = "a\xC3\xA9\xF0\x9F\x98\x80";
  for (std::size_t capacity = 0; capacity <= 9; ++capacity) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    char out[12];
    std::fill(std::begin(out), std::end(out), '#');
    EXPECT_EQ(Utf16ToUtf8(text.c_str(), out, capacity), utf8.size());
    for (std::size_t i = capacity; i < sizeof out; ++i) EXPECT_EQ(out[i], '#') << "byte " << i;
    if (capacity > utf8.size()) {
      EXPECT_EQ(std::string(out), utf8);
    }
  }
  struct Unpaired {
    const char* name;
    HostPath text;
  };
  const Unpaired unpaired[] = {
      {"a lone high surrogate", HostPath{Utf16Char('a'), Utf16Char(0xD800), Utf16Char('b')}},
      {"a lone low surrogate", HostPath{Utf16Char(0xDC00)}},
      {"a high surrogate at the end", HostPath{Utf16Char('a'), Utf16Char(0xDBFF)}},
  };
  for (const Unpaired& u : unpaired) {
    char out[16];
    EXPECT_EQ(Utf16ToUtf8(u.text.c_str(), out, sizeof out), kUnpairedSurrogate) << u.name;
  }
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

// From an offset the stream has not reached, piece after piece, and short
// where the file ends, leaving the rest of the pieces as they were.
TEST(ReadPiecesAt, FillsThePiecesInTurnFromTheOffsetUntilTheEnd) {
  Bytes file(70000);
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  const HostPath path = WriteTestFile(u"pieces.bin", file);
  std::FILE* in = OpenFileForReading(path.c_str());
  ASSERT_NE(in, nullptr);
  Bytes first(20000, 0xEE), second(5, 0xEE), third(50000, 0xEE);
  const ReadPiece pieces[] = {
      {first.data(), first.size()}, {second.data(), second.size()}, {third.data(), third.size()}};
  bool failed = false;
  const std::size_t offset = 1234;
  ASSERT_EQ(ReadPiecesAt(in, offset, pieces, 3, failed), file.size() - offset);
  EXPECT_FALSE(failed);
  std::fclose(in);
  const auto at = [&](std::size_t from, std::size_t count) {
    return Bytes(file.begin() + static_cast<std::ptrdiff_t>(from),
                 file.begin() + static_cast<std::ptrdiff_t>(from + count));
  };
  EXPECT_EQ(first, at(offset, 20000));
  EXPECT_EQ(second, at(offset + 20000, 5));
  const std::size_t arrived = file.size() - offset - 20005;
  EXPECT_EQ(Bytes(third.begin(), third.begin() + static_cast<std::ptrdiff_t>(arrived)), at(offset + 20005, arrived));
  EXPECT_EQ(Bytes(third.begin() + static_cast<std::ptrdiff_t>(arrived), third.end()),
            Bytes(third.size() - arrived, 0xEE));
}

}  // namespace
