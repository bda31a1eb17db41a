// The raster readers take shortcuts through the read-ahead when whole
// samples lie in it. With a one-byte read-ahead no shortcut is ever
// possible, so that decode is the reference every larger read-ahead must
// reproduce byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "InstructionSets.h"
#include "Platform.h"
#include "PnmReader.h"
#include "ReadAheadDecode.h"
#include "TestFiles.h"

namespace {

// Sample spellings that the shortcuts must leave to the general reader, or
// must read exactly as it does.
const char* const kTokens[] = {
    "0",          "7",       "255",          "1000", "65535", "1234567", "12345678", "4294967295",
    "4294967301", "0000009", "000000000013", "-5",   "+6",    "2#c\n55", "9#\r\n",   "#x\n17",
    "3a",         "-",       "\t\v\f\r\n 8", "99",   "300",
};

std::string PlainRaster(std::size_t samples, std::size_t seed) {
  std::string text;
  for (std::size_t i = 0; i < samples; ++i) {
    text += kTokens[(i * 7 + seed) % std::size(kTokens)];
    text += (i % 5 == 0) ? "\n" : " ";
  }
  return text;
}

TEST(ReadAhead, ShortcutsDecodeExactlyAsTheGeneralReaders) {
  struct Case {
    std::string name;
    std::string file;
  };
  std::vector<Case> cases;
  for (const char* maxValue : {"255", "65535", "-255", "15", "4294967295"}) {
    cases.push_back(
        {std::string("P2 maxval ") + maxValue, "P2 37 29 " + std::string(maxValue) + "\n" + PlainRaster(37 * 29, 1)});
    cases.push_back({std::string("P3 maxval ") + maxValue,
                     "P3 23 17 " + std::string(maxValue) + "\n" + PlainRaster(23 * 17 * 3, 2)});
  }
  cases.push_back({"P3 ending mid-raster", "P3 40 40 255\n" + PlainRaster(3000, 3)});
  std::string wide;
  for (int i = 0; i < 5000; ++i) wide += static_cast<char>(i * 37 + i / 256);
  for (const char* header : {"P5 61 40 65535\n", "P6 29 19 1000\n", "P5 33 20 16777215\n", "P6 17 9 -2147483648\n",
                             "P5 50 50 7\n", "P6 30 30 255\n", "P5 70 70 255\n", "P6 20 20 0\n", "P5 100 100 255\n",
                             "P6 7 300 255\n", "P4 301 200\n", "P4 7 9000\n"})
    cases.push_back({header, header + wide});
  // Files that end early, then the rest filled in bulk: inside a sample,
  // inside a line, at a line's end, and lines longer than a read-ahead.
  for (const char* header :
       {"P5 61 400 65535\n", "P6 29 190 1000\n", "P5 33 200 16777215\n", "P6 41 90 255\n", "P5 100 200 255\n",
        "P4 400 300\n", "P6 30000 3 255\n", "P4 200000 2\n", "P5 40000 3 255\n"})
    for (std::size_t cut : {4999u, 5000u, 4991u})
      cases.push_back({header + std::string(", cut to ") + std::to_string(cut), header + wide.substr(0, cut)});
  cases.push_back({"P2 ending in a number", "P2 100 300 255\n" + PlainRaster(2000, 4) + "17"});
  cases.push_back({"P1 ending early", "P1 333 100\n" + std::string(5000, '1') + "0 1 # x\n 0"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HostPath path = WriteTestFile(u"raster.pnm", Bytes(c.file.begin(), c.file.end()));
    const Bytes reference = DecodeWithReadAhead(path, 1, {.scattered = false});
    EXPECT_FALSE(reference.empty()) << "the reference decode failed";
    for (std::size_t capacity : {2u, 7u, 8u, 9u, 64u, 1000u, 4096u, 65536u, 122880u})
      for (bool scattered : {false, true})
        EXPECT_TRUE(DecodeWithReadAhead(path, capacity, {.scattered = scattered}) == reference)
            << "read-ahead " << capacity << (scattered ? ", long lines scattered" : "");
  }
}

constexpr std::size_t kPage = 4096;

struct PageAlignedDelete {
  void operator()(std::uint8_t* block) const { ::operator delete (block, std::align_val_t{kPage}); }
};
using PageAlignedBlock = std::unique_ptr<std::uint8_t, PageAlignedDelete>;

PageAlignedBlock AllocatePages(std::size_t size) {
  return PageAlignedBlock(static_cast<std::uint8_t*>(::operator new (size, std::align_val_t{kPage})));
}

// The decoder's own arrangement: a page-aligned read-ahead of `capacity`
// bytes, rows written with `stores` into a host buffer that starts
// `offset` bytes into a page-aligned block (so that the distance between
// each row and its file offset takes every value the aliasing rule tells
// apart). The bytes around the buffer must stay.
Bytes DecodeAligned(const HostPath& path, std::size_t capacity, std::size_t offset, RowStores stores) {
  const InputFile file = OpenInputFile(path.c_str());
  if (!IsOpen(file)) return {};
  const PageAlignedBlock readAhead = AllocatePages(capacity);
  PnmStream stream = MakePnmStream(file, readAhead.get(), capacity);
  EXPECT_TRUE(stream.pageAligned);
  PnmHeader header{};
  Bytes pixels;
  if (ReadHeader(stream, header) == ReadStatus::Read) {
    const std::size_t size = BufferSize(header.width, header.height, header.bitsPerPixel);
    const std::size_t blockSize = offset + size + 64;
    const PageAlignedBlock block = AllocatePages(blockSize);
    std::uint8_t* const begin = block.get();
    std::fill(begin, begin + blockSize, std::uint8_t{0xEE});
    DecodeRaster(stream, header, begin + offset, stores);
    EXPECT_EQ(Bytes(begin, begin + offset), Bytes(offset, 0xEE));
    EXPECT_EQ(Bytes(begin + blockSize - 64, begin + blockSize), Bytes(64, 0xEE));
    pixels.assign(begin + offset, begin + offset + size);
  }
  CloseInputFile(file);
  return pixels;
}

// The page-aligned refills, the scattered reads of long lines (straight
// into the rows or through the read-ahead) and both kinds of row stores,
// with the kernels of each instruction set, against the one-byte
// read-ahead with scalar kernels: every raster start modulo 64 (the header
// padded with white space) and every host-buffer offset modulo 64, whole
// and cut inside a line, through a read-ahead of two pages (many refills)
// and one as large as the decoder's.
TEST(ReadAhead, PageAlignedRefillsAndStreamingStoresDecodeExactlyAsTheGeneralReaders) {
  std::string raster;
  for (int i = 0; i < 40000; ++i) raster += static_cast<char>(i * 59 + i / 199);
  const char* const shapes[] = {"P6 37 300 255",  "P6 700 19 255",   "P5 1001 39 255",   "P4 3001 100",
                                "P5 10000 3 255", "P5 333 58 65535", "P6 111 60 65535",  "P5 500 40 1000",
                                "P6 100 66 1000", "P6 100 200 255",  "P5 30 2000 40000", "P6 6000 2 255",
                                "P5 17001 2 255", "P4 140000 2",     "P5 4096 9 255"};
  for (const char* shape : shapes)
    for (std::size_t start = 0; start < 64; ++start) {
      const std::string base = shape;
      const std::size_t padding = (start + 64 - (base.size() + 2) % 64) % 64;
      const std::string header = base.substr(0, 2) + std::string(padding + 1, ' ') + base.substr(3) + "\n";
      const std::size_t offset = (start * 29 + 7) % 64;
      for (std::size_t length : {raster.size(), 26111 + start * 7}) {
        SCOPED_TRACE(std::string(shape) + ", raster at " + std::to_string(start) + " mod 64, " +
                     std::to_string(length) + " bytes of raster, buffer offset " + std::to_string(offset));
        const std::string file = header + raster.substr(0, length);
        const HostPath path = WriteTestFile(u"aligned.pnm", Bytes(file.begin(), file.end()));
        UseInstructionSetForTesting(InstructionSet::Scalar);
        const Bytes reference = DecodeWithReadAhead(path, 1, {.scattered = false});
        ASSERT_FALSE(reference.empty());
        ForEachInstructionSet([&] {
          for (RowStores stores : {RowStores::Cached, RowStores::Streaming}) {
            const char* storesName = stores == RowStores::Cached ? "cached" : "streaming";
            EXPECT_TRUE(DecodeAligned(path, 2 * kPage, offset, stores) == reference) << "two pages, " << storesName;
            if (start % 8 == 0) {
              EXPECT_TRUE(DecodeAligned(path, 256 * 1024, offset, stores) == reference) << "256 KiB, " << storesName;
            }
          }
        });
      }
    }
}

// Page-long lines read straight into their rows over many calls, each
// ending at its limit of bytes or lines or where the read-ahead has no
// room left for another detour: whole, cut in a later call's line and at
// a call's end; the rows past the cut keep their bytes.
TEST(ReadAhead, ScatteredReadsOverManyCallsDecodeExactlyAsTheGeneralReaders) {
  constexpr std::size_t kLines = 600;
  std::string raster;
  for (std::size_t i = 0; i < kPage * kLines; ++i) raster += static_cast<char>(i * 61 + i / 4093);
  const std::string header = "P5 4096 " + std::to_string(kLines) + " 255\n";
  for (std::size_t length : {raster.size(), 300 * kPage + 77, 256 * kPage, 513 * kPage - 1}) {
    const std::string file = header + raster.substr(0, length);
    const HostPath path = WriteTestFile(u"long.pnm", Bytes(file.begin(), file.end()));
    const Bytes reference = DecodeWithReadAhead(path, 1, {.scattered = false});
    ASSERT_FALSE(reference.empty());
    // Offset 0 reads every row straight; offset 16 puts every row just
    // ahead of its source, so each takes the detour.
    for (std::size_t offset : {0u, 16u, 40u})
      for (std::size_t capacity : {std::size_t{2 * kPage}, std::size_t{256 * 1024}})
        EXPECT_TRUE(DecodeAligned(path, capacity, offset, RowStores::Streaming) == reference)
            << length << " bytes of raster, buffer offset " << offset << ", read-ahead " << capacity;
  }
}

// The decoder's arrangement for a long file offered the host's buffer: the
// header through a small stack-sized read-ahead, then the raster with the
// read-ahead in the host's buffer, `offset` bytes into a
// page-aligned block. `claimedLength` stands for the length the file had
// when it was opened. Empty when the raster does not qualify.
struct HostBufferDecode {
  ReadStatus status = ReadStatus::Malformed;
  Bytes pixels;
};

HostBufferDecode DecodeInHostBuffer(const HostPath& path, std::uint64_t claimedLength, std::size_t offset,
                                    RowStores stores) {
  HostBufferDecode result;
  const InputFile file = OpenInputFile(path.c_str());
  if (!IsOpen(file)) return result;
  std::uint8_t headerBuffer[4096];
  DecodeReadAhead readAhead{claimedLength, true};
  PnmStream stream = OpenDecodeStream(file, headerBuffer, sizeof headerBuffer, readAhead);
  PnmHeader header{};
  if (ReadHeader(stream, header) == ReadStatus::Read && RasterTakesHostBuffer(stream, header, readAhead)) {
    const std::size_t size = BufferSize(header.width, header.height, header.bitsPerPixel);
    const std::size_t blockSize = offset + size + 64;
    const PageAlignedBlock block = AllocatePages(blockSize);
    std::uint8_t* const begin = block.get();
    std::fill(begin, begin + blockSize, std::uint8_t{0xEE});
    result.status = DecodeRaster(stream, header, begin + offset, stores, &readAhead);
    EXPECT_EQ(readAhead.block, nullptr) << "the heap's read-ahead taken as well";
    EXPECT_EQ(Bytes(begin, begin + offset), Bytes(offset, 0xEE));
    EXPECT_EQ(Bytes(begin + blockSize - 64, begin + blockSize), Bytes(64, 0xEE));
    result.pixels.assign(begin + offset, begin + offset + size);
  }
  ReleaseDecodeReadAhead(readAhead);
  CloseInputFile(file);
  return result;
}

// The read-ahead in the host's buffer: every raw kind stored as bytes,
// lines short and long against the read-ahead, at buffer offsets that put
// its start anywhere in a page, decode as the one-byte read-ahead does.
TEST(ReadAhead, TheReadAheadInTheHostBufferDecodesExactlyAsTheGeneralReaders) {
  const char* const shapes[] = {"P4 8192 1100", "P4 1024 9000", "P5 4096 300",    "P5 1000 1100",
                                "P6 4096 100",  "P6 100000 4",  "P5 2048 513 200"};
  for (const char* shape : shapes) {
    std::string header = std::string(shape);
    if (header[1] != '4' && std::count(header.begin(), header.end(), ' ') == 2) header += " 255";
    header += "\n";
    PnmHeader parsed{};
    {
      const HostPath path = WriteTestFile(u"whole.pnm", Bytes(header.begin(), header.end()));
      const InputFile file = OpenInputFile(path.c_str());
      std::uint8_t buffer[4096];
      PnmStream stream = MakePnmStream(file, buffer, sizeof buffer);
      ASSERT_EQ(ReadHeader(stream, parsed), ReadStatus::Read) << shape;
      CloseInputFile(file);
    }
    const std::size_t rasterBytes = BufferSize(parsed.width, parsed.height, parsed.bitsPerPixel);
    std::string file = header;
    for (std::size_t i = 0; i < rasterBytes; ++i) file += static_cast<char>(i * 67 + i / 4091);
    const HostPath path = WriteTestFile(u"whole.pnm", Bytes(file.begin(), file.end()));
    UseInstructionSetForTesting(InstructionSet::Scalar);
    const Bytes reference = DecodeWithReadAhead(path, 1, {.scattered = false});
    UseInstructionSetForTesting(DetectedInstructionSet());
    for (std::size_t offset : {0u, 16u, 64u, 2064u, 4095u})
      for (RowStores stores : {RowStores::Cached, RowStores::Streaming}) {
        SCOPED_TRACE(std::string(shape) + ", buffer offset " + std::to_string(offset));
        const HostBufferDecode decoded = DecodeInHostBuffer(path, file.size(), offset, stores);
        EXPECT_EQ(decoded.status, ReadStatus::Read);
        EXPECT_TRUE(decoded.pixels == reference);
      }
  }
}

// The length the file had at its open spares the read that would find the
// end there; a file that changed since is read as it now is, longer or
// shorter, in the read-ahead's refills and in block reads past it.
TEST(ReadAhead, AFileThatChangedSinceItsOpenIsReadAsItNowIs) {
  Bytes longer(70000);
  for (std::size_t i = 0; i < longer.size(); ++i) longer[i] = static_cast<std::uint8_t>(i * 29 + i / 263);
  for (const std::size_t opened : {std::size_t{0}, std::size_t{100}, std::size_t{4096}, std::size_t{50000}})
    for (const std::size_t now : {std::size_t{0}, std::size_t{99}, std::size_t{4096}, std::size_t{70000}})
      for (const std::size_t capacity : {std::size_t{1}, std::size_t{4096}, std::size_t{3 * 4096}}) {
        SCOPED_TRACE(std::to_string(opened) + " bytes at the open, " + std::to_string(now) + " now, read-ahead " +
                     std::to_string(capacity));
        const auto first = [&](std::size_t count) {
          return Bytes(longer.begin(), longer.begin() + static_cast<std::ptrdiff_t>(count));
        };
        const HostPath path = WriteTestFile(u"changing.bin", first(opened));
        const InputFile file = OpenInputFile(path.c_str());
        ASSERT_TRUE(IsOpen(file));
        EXPECT_EQ(file.length, opened);
        WriteFileBytes(path, first(now));
        Bytes readAhead(capacity);
        PnmStream stream = MakePnmStream(file, readAhead.data(), capacity);
        Bytes got;
        const int byte = ReadByte(stream);
        if (byte != kEndOfFile) got.push_back(static_cast<std::uint8_t>(byte));
        Bytes rest(longer.size() + 10, 0xEE);
        rest.resize(ReadBlock(stream, rest.data(), rest.size()));
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_TRUE(got == first(now)) << "have " << got.size() << " bytes";
        EXPECT_TRUE(PnmStreamDrained(stream));
        EXPECT_FALSE(stream.failed);
        CloseInputFile(file);
      }
}

// The decode's one door: the reader places the read-ahead once, in the
// host's buffer where it is offered and the raster allows, else on the
// heap (before the header for a file too short for the host's buffer or
// one not offered it, after it for a raster that does not qualify), and
// every way decodes as the one-byte read-ahead does.
TEST(ReadAhead, TheDecodesReadAheadIsPlacedOnceInTheHostBufferOrOnTheHeap) {
  struct Case {
    const char* header;
    std::size_t raster;  // bytes, or for the plain graymap samples
    bool offered;
    bool inHostBuffer;
  };
  const Case cases[] = {
      {"P5 1024 1024 255\n", 1024 * 1024, true, true},
      {"P6 1024 400 255\n", 1024 * 400 * 3, true, true},
      {"P4 8192 1024\n", 1024 * 1024, true, true},
      {"P5 1024 1024 255\n", 1024 * 1024, false, false},
      {"P5 1024 1024 65535\n", 2 * 1024 * 1024, true, false},
      {"P5 1023 2048 255\n", 1023 * 2048, true, false},
      {"P5 300 200 255\n", 300 * 200, true, false},
      {"P2 1024 1024 255\n", 1024 * 1024, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.header) + (c.offered ? "offered" : "not offered"));
    std::string file = c.header;
    if (file[1] == '2')
      file += PlainRaster(c.raster, 5);
    else
      for (std::size_t i = 0; i < c.raster; ++i) file += static_cast<char>(i * 71 + i / 4093);
    const HostPath path = WriteTestFile(u"placed.pnm", Bytes(file.begin(), file.end()));
    const Bytes reference = DecodeWithReadAhead(path, 1, {.scattered = false});
    const InputFile opened = OpenInputFile(path.c_str());
    ASSERT_TRUE(IsOpen(opened));
    std::uint8_t small[4096];
    DecodeReadAhead readAhead{opened.length, c.offered};
    PnmStream stream = OpenDecodeStream(opened, small, sizeof small, readAhead);
    const bool heapFromTheStart = readAhead.block != nullptr;
    PnmHeader header{};
    ASSERT_EQ(ReadHeader(stream, header), ReadStatus::Read);
    Bytes pixels(reference.size(), 0xEE);
    EXPECT_EQ(DecodeRaster(stream, header, pixels.data(), RowStores::Cached, &readAhead), ReadStatus::Read);
    EXPECT_EQ(readAhead.block == nullptr, c.inHostBuffer);
    EXPECT_EQ(heapFromTheStart, !c.offered || opened.length < kHostReadAheadImageBytes);
    EXPECT_TRUE(pixels == reference);
    ReleaseDecodeReadAhead(readAhead);
    CloseInputFile(opened);
  }
}

// Only rasters it can hold qualify; a file that has lost bytes since it was
// opened fails, as its tail rows have lost theirs.
TEST(ReadAhead, TheReadAheadInTheHostBufferTakesOnlyWholeRastersOfFullRows) {
  const auto qualifies = [](const std::string& header, std::size_t rasterBytes) {
    std::string file = header + std::string(rasterBytes, 'x');
    const HostPath path = WriteTestFile(u"which.pnm", Bytes(file.begin(), file.end()));
    const InputFile opened = OpenInputFile(path.c_str());
    std::uint8_t buffer[4096];
    DecodeReadAhead readAhead{file.size(), true};
    PnmStream stream = OpenDecodeStream(opened, buffer, sizeof buffer, readAhead);
    PnmHeader parsed{};
    const bool can = ReadHeader(stream, parsed) == ReadStatus::Read && RasterTakesHostBuffer(stream, parsed, readAhead);
    ReleaseDecodeReadAhead(readAhead);
    CloseInputFile(opened);
    return can;
  };
  EXPECT_TRUE(qualifies("P5 1024 1024 255\n", 1u << 20));
  EXPECT_FALSE(qualifies("P5 1024 1023 255\n", 1023u << 10)) << "below a mebibyte";
  EXPECT_FALSE(qualifies("P5 1023 2048 255\n", 1023u * 2048)) << "rows with fill";
  EXPECT_FALSE(qualifies("P5 1024 1024 65535\n", 2u << 20)) << "two bytes a sample";
  EXPECT_FALSE(qualifies("P5 1024 1024 100\n", 1u << 20)) << "samples rescaled";
  EXPECT_FALSE(qualifies("P2 1024 1024 255\n", 1u << 20)) << "plain";
  EXPECT_FALSE(qualifies("P5 1024 1024 255\n", (1u << 20) - 1)) << "a short file";
  EXPECT_FALSE(qualifies("P6 2000000 1 255\n", 6000000)) << "one line, no head";

  std::string file = "P5 1024 1024 255\n" + std::string(1u << 20, 'y');
  const HostPath path = WriteTestFile(u"shrunk.pnm", Bytes(file.begin(), file.end()));
  for (std::size_t lost : {std::size_t{1}, std::size_t{100000}, std::size_t{900000}}) {
    const std::uint64_t claimed = file.size();
    WriteTestFile(u"shrunk.pnm", Bytes(file.begin(), file.end() - static_cast<std::ptrdiff_t>(lost)));
    EXPECT_EQ(DecodeInHostBuffer(path, claimed, 16, RowStores::Cached).status, ReadStatus::ReadFailed) << lost;
  }
}

}  // namespace
