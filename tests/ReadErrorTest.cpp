// Reads that fail in the middle of a file, as on a network share that drops
// or a disk that fails: the preloaded FailingRead library makes every read
// of one file fail with EIO from a chosen offset on. Such a file must not be
// taken for one that has ended: a failure in the header makes the query
// answer 103 and the decoder 404 with nothing written; a failure in the
// raster makes the decoder answer 404 with what arrived before it in the
// buffer, exactly as a file cut at that offset decodes. Native only; a test
// program of its own, which CTest runs with the library preloaded.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "HostSequence.h"
#include "ModuleUnderTest.h"
#include "TestFiles.h"

namespace {

// One of the read shim's settings for the file whose path ends in `path`'s
// name, for as long as this lives: every read of it fails from an offset on
// (kFailReadsFrom), or gives at most so many bytes (kReadPiece).
constexpr char kFailReadsFrom[] = "PNM_FAIL_READ_AT";
constexpr char kReadPiece[] = "PNM_READ_PIECE";

struct ReadShim {
  ReadShim(const HostPath& path, const char* name, std::size_t value) : setting(name) {
    setenv("PNM_FAIL_READ_FILE", Utf8Of(path).c_str(), 1);
    setenv(name, std::to_string(value).c_str(), 1);
  }
  ~ReadShim() {
    unsetenv("PNM_FAIL_READ_FILE");
    unsetenv(setting);
  }
  ReadShim(const ReadShim&) = delete;
  ReadShim& operator=(const ReadShim&) = delete;
  const char* setting;
};

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes WithRaster(const std::string& header, const Bytes& raster) {
  Bytes file = Text(header);
  file.insert(file.end(), raster.begin(), raster.end());
  return file;
}

Bytes NoisyBytes(std::size_t count, std::uint32_t seed) {
  Bytes bytes(count);
  for (std::uint8_t& byte : bytes) {
    seed = seed * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(seed >> 24);
  }
  return bytes;
}

std::string PlainSamples(std::size_t count, std::uint32_t maxValue, bool bits) {
  std::string text;
  std::uint32_t seed = 7;
  for (std::size_t i = 0; i < count; ++i) {
    seed = seed * 1664525u + 1013904223u;
    text += bits ? ((seed >> 31) != 0 ? "1" : "0") : std::to_string((seed >> 8) % (maxValue + 1));
    text += i % 17 == 16 ? "\n" : " ";
  }
  return text;
}


using ReadError = ModuleTest;

// The library must be in place, or every case below would prove nothing.
TEST(FailingRead, FailsReadsOfTheChosenFileFromTheOffsetOn) {
  const HostPath path = WriteTestFile(u"file.bin", Bytes(100, 0x41));
  const std::string name = Utf8Of(path);
  ReadShim failing(path, kFailReadsFrom, 30);
  std::FILE* stream = std::fopen(name.c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  std::uint8_t buffer[100];
  EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, stream), 30u);
  EXPECT_NE(std::ferror(stream), 0) << "fread did not fail: is FailingRead preloaded?";
  std::fclose(stream);
  const int fd = open(name.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read(fd, buffer, sizeof buffer), 30);
  EXPECT_EQ(read(fd, buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, EIO);
  close(fd);
}

TEST_F(ReadError, InTheHeaderFailsTheQueryWith103AndTheDecodeWith404) {
  const Bytes file = BytesOf("P6 # a comment\n 4 4 255\n");
  const Bytes image = WithRaster(std::string(file.begin(), file.end()), NoisyBytes(4 * 4 * 3, 1));
  const HostDecoded intact = QueryAndDecode(WriteTestFile(u"intact.ppm", image));
  ASSERT_EQ(intact.decodeResult, ResultOk);
  for (std::size_t offset : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{9}, file.size() - 1}) {
    SCOPED_TRACE("reads fail from offset " + std::to_string(offset));
    const HostPath path = WriteTestFile(u"failing.ppm", image);
    ReadShim failing(path, kFailReadsFrom, offset);
    FormatInfo info = HostRecord();
    const FormatInfo before = info;
    EXPECT_EQ(module.getFormatInfo(path.c_str(), &info), ResultOpenReadFailed);
    EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0) << "the record was written";
    Bytes pixels(intact.pixels.size(), kHostPixelFill);
    Bytes palette(kFullPaletteBytes, kHostPaletteFill);
    EXPECT_EQ(module.decodeFormat(path.c_str(), &intact.info, pixels.data(), palette.data()), ResultDecodeFailed);
    EXPECT_EQ(pixels, Bytes(intact.pixels.size(), kHostPixelFill)) << "the buffer was written";
    EXPECT_EQ(palette, Bytes(kFullPaletteBytes, kHostPaletteFill)) << "the palette was written";
  }
}

// Every raster path, with the failure in the decoder's first refill, after
// it, and inside lines read straight into the rows. A complete header is
// still a header: the query answers 0.
TEST_F(ReadError, InTheRasterFailsTheDecodeWith404AndKeepsWhatArrived) {
  struct Case {
    const char* name;
    Bytes file;
    std::size_t failAt;
  };
  const Case cases[] = {
      {"P5 255, right after the header", WithRaster("P5 300 20 255\n", NoisyBytes(300 * 20, 8)), 15},
      {"P4 short lines", WithRaster("P4 4000 100\n", NoisyBytes(500 * 100, 2)), 20011},
      {"P4 lines read straight into the rows", WithRaster("P4 200000 12\n", NoisyBytes(25000 * 12, 3)), 130007},
      {"P5 255, beyond the first read-ahead", WithRaster("P5 1000 400 255\n", NoisyBytes(1000 * 400, 4)), 300001},
      {"P6 255, inside the first read-ahead", WithRaster("P6 500 200 255\n", NoisyBytes(500 * 200 * 3, 5)), 5001},
      {"P5 65535, inside a sample", WithRaster("P5 600 200 65535\n", NoisyBytes(600 * 200 * 2, 6)), 100002},
      {"P6 1000", WithRaster("P6 300 200 1000\n", NoisyBytes(300 * 200 * 6, 7)), 270000},
      {"P2 plain", Text("P2 500 200 255\n" + PlainSamples(500 * 200, 255, false)), 150003},
      {"P3 plain 65535", Text("P3 200 200 65535\n" + PlainSamples(200 * 200 * 3, 65535, false)), 90001},
      {"P1 plain", Text("P1 1000 300\n" + PlainSamples(1000 * 300, 1, true)), 9999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.failAt, c.file.size());
    const HostDecoded intact = QueryAndDecode(WriteTestFile(u"intact.pnm", c.file));
    const HostDecoded cut = QueryAndDecode(
        WriteTestFile(u"cut.pnm", Bytes(c.file.begin(), c.file.begin() + static_cast<std::ptrdiff_t>(c.failAt))));
    const HostPath path = WriteTestFile(u"failing.pnm", c.file);
    ReadShim failing(path, kFailReadsFrom, c.failAt);
    const HostDecoded failed = QueryAndDecode(path);
    EXPECT_EQ(intact.decodeResult, ResultOk);
    EXPECT_EQ(cut.decodeResult, ResultOk);
    EXPECT_EQ(failed.queryResult, ResultOk);
    EXPECT_EQ(failed.decodeResult, ResultDecodeFailed);
    EXPECT_EQ(failed.pixels, cut.pixels) << "the buffer does not hold what arrived, as a cut file has it";
    EXPECT_EQ(failed.palette, cut.palette);
    EXPECT_NE(cut.pixels, intact.pixels) << "the failure came too late to show";
  }
}

// A read may give fewer bytes than asked before the end (a network or
// user-space file system does): such a file decodes exactly as one read
// whole, on every raster path, whether the module knows its length or
// not (it reads small files without asking), ended early or not.
TEST_F(ReadError, ReadsThatGiveFewerBytesThanAskedDecodeAsWholeReads) {
  struct Case {
    const char* name;
    Bytes file;
  };
  const Bytes p6 = WithRaster("P6\n# a comment\n64 48\n255\n", NoisyBytes(64 * 48 * 3, 11));
  const Case cases[] = {
      {"P6 small", p6},
      {"P6 small, ended early", Bytes(p6.begin(), p6.end() - 1000)},
      {"P4 short lines", WithRaster("P4 4000 100\n", NoisyBytes(500 * 100, 12))},
      {"P5 lines read straight into the rows", WithRaster("P5 2048 700\n255\n", NoisyBytes(2048 * 700, 13))},
      {"P6 read ahead in the host's buffer", WithRaster("P6 1024 400 255\n", NoisyBytes(1024 * 400 * 3, 14))},
      {"P5 65535", WithRaster("P5 600 20 65535\n", NoisyBytes(600 * 20 * 2, 15))},
      {"P2 plain", Text("P2 50 20 255\n" + PlainSamples(50 * 20, 255, false))},
      {"P1 plain", Text("P1 100 30\n" + PlainSamples(100 * 30, 1, true))},
  };
  for (const Case& c : cases) {
    const HostDecoded whole = QueryAndDecode(WriteTestFile(u"whole.pnm", c.file));
    ASSERT_EQ(whole.decodeResult, ResultOk) << c.name;
    for (const std::size_t piece : {std::size_t{13}, std::size_t{4095}, std::size_t{70001}}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of at most " + std::to_string(piece) + " bytes");
      const HostPath path = WriteTestFile(u"pieces.pnm", c.file);
      ReadShim shortReads(path, kReadPiece, piece);
      const HostDecoded pieces = QueryAndDecode(path);
      EXPECT_EQ(pieces.queryResult, ResultOk);
      EXPECT_EQ(pieces.decodeResult, ResultOk);
      EXPECT_EQ(pieces.pixels, whole.pixels);
      EXPECT_EQ(pieces.palette, whole.palette);
    }
  }
}

}  // namespace
