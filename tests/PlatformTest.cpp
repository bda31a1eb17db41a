// The platform layer: opening by UTF-16 path and scattered reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "Platform.h"
#include "TestFiles.h"
#include "HostText.h"

namespace {

// The exports refuse a null path before they open anything; every other
// path that names no file is a row of BadPathTest.cpp, through the exports.
TEST(OpenFile, RefusesANullPath) {
  EXPECT_FALSE(IsOpen(OpenInputFile(nullptr)));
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
  const InputFile in = OpenInputFile(path.c_str());
  ASSERT_TRUE(IsOpen(in));
  Bytes first(20000, 0xEE), second(5, 0xEE), third(50000, 0xEE);
  const ReadPiece pieces[] = {
      {first.data(), first.size()}, {second.data(), second.size()}, {third.data(), third.size()}};
  bool failed = false;
  const std::size_t offset = 1234;
  ASSERT_EQ(ReadPiecesAt(in, offset, pieces, 3, failed), file.size() - offset);
  EXPECT_FALSE(failed);
  CloseInputFile(in);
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

// The last-level cache as Linux lists it, also from a Windows program under
// Wine (its Z: drive is the root): the largest cache of the deepest level
// of the first processor; 0 where there is no such list.
std::uint64_t ListedLastLevelCacheBytes() {
  for (const std::string root : {"/sys", "Z:/sys"}) {
    std::uint64_t bytes = 0;
    int deepest = 0;
    for (int index = 0;; ++index) {
      const std::string folder = root + "/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/";
      std::ifstream levelFile(folder + "level");
      std::ifstream sizeFile(folder + "size");
      int level = 0;
      std::uint64_t size = 0;
      std::string unit;
      if (!(levelFile >> level) || !(sizeFile >> size)) break;
      sizeFile >> unit;
      size <<= unit == "K" ? 10 : unit == "M" ? 20 : 0;
      if (level > deepest) deepest = level, bytes = 0;
      if (level == deepest) bytes = std::max(bytes, size);
    }
    if (bytes != 0) return bytes;
  }
  return 0;
}

// The size that decides where the rows take streaming stores: what the
// system lists, asked through each system's own interface.
TEST(LastLevelCache, IsTheSizeTheSystemLists) {
  const std::uint64_t listed = ListedLastLevelCacheBytes();
  if (listed == 0) GTEST_SKIP() << "no cache list to compare with";
  EXPECT_EQ(LastLevelCacheBytes(), listed) << "have " << LastLevelCacheBytes() << " bytes, want " << listed;
}

}  // namespace
