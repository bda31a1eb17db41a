// The header's bound: from the magic to the white-space byte that ends the
// maximum value, at most 1 MiB, comments and white space included. A longer
// header is refused with 200 by the query (the decoder refuses it as any bad
// header), and the reader stops at the bound: a sparse file whose comment
// never ends cannot hold it for the seconds a 4 GiB read takes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "HostSequence.h"
#include "ModuleUnderTest.h"
#include "Platform.h"
#include "PnmReader.h"
#include "TestFiles.h"

namespace {

constexpr std::size_t kLimit = 1u << 20;

using HeaderLimit = ModuleTest;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// `before`, padding, then `after`: the header has exactly `headerBytes`
// bytes when `after` ends with the maximum value's terminator.
Bytes PaddedHeader(const std::string& before, char padding, const std::string& after, std::size_t headerBytes,
                   const std::string& raster) {
  return Text(before + std::string(headerBytes - before.size() - after.size(), padding) + after + raster);
}

TEST_F(HeaderLimit, HeadersUpTo1MiBReadAndLongerOnesAreRefused) {
  struct Case {
    const char* name;
    Bytes file;
    std::int32_t queryResult;
  };
  const Case cases[] = {
      {"comment padding, exactly 1 MiB", PaddedHeader("P5 2 1 #", 'c', "\n255\n", kLimit, "\x07\x09"), ResultOk},
      {"comment padding, 1 MiB + 1", PaddedHeader("P5 2 1 #", 'c', "\n255\n", kLimit + 1, "\x07\x09"), ResultBadHeader},
      {"white space padding, exactly 1 MiB", PaddedHeader("P5 2 1", ' ', "255\n", kLimit, "\x07\x09"), ResultOk},
      {"white space padding, 1 MiB + 1", PaddedHeader("P5 2 1", ' ', "255\n", kLimit + 1, "\x07\x09"), ResultBadHeader},
      {"P4 ends at its height, exactly 1 MiB", PaddedHeader("P4 ", '\n', "8 1\n", kLimit, "\x81"), ResultOk},
      {"a number's digits running past 1 MiB", PaddedHeader("P5 2 1 ", '0', "255\n", kLimit + 8, "\x07\x09"),
       ResultBadHeader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HostDecoded decoded = QueryAndDecode(WriteTestFile(u"long-header.pnm", c.file));
    EXPECT_EQ(decoded.queryResult, c.queryResult);
    if (c.queryResult == ResultOk) {
      EXPECT_EQ(decoded.decodeResult, ResultOk);
      const Bytes expected = c.file[1] == '4' ? Bytes{0x81, kHostPixelFill, kHostPixelFill, kHostPixelFill}
                                              : Bytes{0x07, 0x09, kHostPixelFill, kHostPixelFill};
      EXPECT_EQ(decoded.pixels, expected);
    }
  }
}

// A 4-byte file made 4 GiB long by a hole: an unterminated comment of zero
// bytes. The decoder, handed a record as a host would keep it, refuses it
// the same way.
TEST_F(HeaderLimit, ASparseFileOfEndlessCommentIsRefusedAtTheBound) {
  const HostPath path = WriteTestFile(u"sparse.pgm", BytesOf("P5 #"));
  std::error_code error;
  std::filesystem::resize_file(std::filesystem::path(path), std::uintmax_t{4} << 30, error);
  if (error) GTEST_SKIP() << "this file system cannot hold a 4 GiB sparse file: " << error.message();
  FormatInfo info = HostRecord();
  EXPECT_EQ(module.getFormatInfo(path.c_str(), &info), ResultBadHeader);
  info.width = 1;
  info.height = 1;
  info.bitsPerPixel = 8;
  Bytes pixels(4, kHostPixelFill);
  EXPECT_EQ(module.decodeFormat(path.c_str(), &info, pixels.data(), nullptr), ResultBadHeader);
  EXPECT_EQ(pixels, Bytes(4, kHostPixelFill));
  std::filesystem::remove(std::filesystem::path(path), error);
}

// The reader's own bound, and the raster after a header that uses it all.
TEST(HeaderReader, StopsAtTheBoundAndTheRasterFollows) {
  const Bytes file = PaddedHeader("P5 3 1 #", 'c', "\n255\n", kMaxHeaderBytes, "\x01\x02\x03");
  const HostPath path = WriteTestFile(u"bound.pgm", file);
  const InputFile stream = OpenInputFile(path.c_str());
  ASSERT_TRUE(IsOpen(stream));
  Bytes readAhead(1000);
  PnmStream reader = MakePnmStream(stream, readAhead.data(), readAhead.size());
  PnmHeader header{};
  EXPECT_EQ(ReadHeader(reader, header), ReadStatus::Read);
  EXPECT_EQ(header.maxValue, 255u);
  EXPECT_EQ(ReadByte(reader), 1);
  EXPECT_EQ(ReadByte(reader), 2);
  EXPECT_EQ(ReadByte(reader), 3);
  EXPECT_EQ(ReadByte(reader), kEndOfFile);
  EXPECT_FALSE(reader.failed);
  CloseInputFile(stream);
}

}  // namespace
