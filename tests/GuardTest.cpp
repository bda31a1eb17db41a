// Decoding into buffers that end exactly where a page that may not be
// touched begins: a byte read or written beyond the host's pixel buffer or
// beyond its 2^depth palette entries faults at once. Adversarial headers and
// rasters, and every small mutation of a few valid files, go through the
// host's sequence (query, a buffer of exactly the implied size, decode).
// Native only: the guard pages come from mmap.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "HostSequence.h"
#include "ModuleUnderTest.h"
#include "TestFiles.h"

namespace {

// Larger buffers would only cost time; no case below needs one.
constexpr std::size_t kMaxGuardedBytes = 64u << 20;

// `size` bytes ending at a PROT_NONE page.
struct GuardedBlock {
  std::uint8_t* data = nullptr;
  void* mapping = MAP_FAILED;
  std::size_t mappingSize = 0;

  GuardedBlock(std::size_t size, std::uint8_t fill) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t usable = (size + page - 1) / page * page;
    mappingSize = usable + page;
    mapping = mmap(nullptr, mappingSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) return;
    auto* base = static_cast<std::uint8_t*>(mapping);
    if (mprotect(base + usable, page, PROT_NONE) != 0) return;
    data = base + usable - size;
    std::memset(data, fill, size);
  }
  ~GuardedBlock() {
    if (mapping != MAP_FAILED) munmap(mapping, mappingSize);
  }
  GuardedBlock(const GuardedBlock&) = delete;
  GuardedBlock& operator=(const GuardedBlock&) = delete;
};

// A fault kills the test program; this names the case that caused it first,
// then hands the fault back to whoever handled it before (the default
// action, or a sanitizer's report).
const char* volatile gCurrentCase = "";
struct sigaction gPreviousHandler {};

void NameTheCaseAndFault(int) {
  const char prefix[] = "\nguard page touched while decoding: ";
  (void)!write(STDERR_FILENO, prefix, sizeof prefix - 1);
  const char* name = gCurrentCase;
  std::size_t length = 0;
  while (name[length] != 0) ++length;
  (void)!write(STDERR_FILENO, name, length);
  (void)!write(STDERR_FILENO, "\n", 1);
  sigaction(SIGSEGV, &gPreviousHandler, nullptr);  // the faulting access runs again into it
}

void NameFaultingCases() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_handler = NameTheCaseAndFault;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGSEGV, &action, &gPreviousHandler) == 0;
  }();
  EXPECT_TRUE(installed);
}

struct GuardedOutcome {
  std::int32_t queryResult = -1;
  std::int32_t decodeResult = -1;  // -1 when the query refused
};

// The host's sequence with both blocks guarded; `name` is reported if the
// decoder faults.
GuardedOutcome DecodeGuarded(const std::string& name, const Bytes& file) {
  GuardedOutcome outcome;
  const HostPath path = WriteTestFile(u"guarded.pnm", file);
  FormatInfo info = HostRecord();
  outcome.queryResult = Module().getFormatInfo(path.c_str(), &info);
  if (outcome.queryResult != ResultOk) return outcome;
  const std::uint64_t bufferBytes = BufferSize(info.width, info.height, info.bitsPerPixel);
  if (bufferBytes > kMaxGuardedBytes) {
    ADD_FAILURE() << "a buffer of " << bufferBytes << " bytes is beyond this test";
    return outcome;
  }
  GuardedBlock pixels(bufferBytes, kHostPixelFill);
  GuardedBlock palette(PaletteSize(info.bitsPerPixel), kHostPaletteFill);
  if (pixels.data == nullptr || palette.data == nullptr) {
    ADD_FAILURE() << "cannot map guarded blocks";
    return outcome;
  }
  gCurrentCase = name.c_str();
  outcome.decodeResult = Module().decodeFormat(path.c_str(), &info, pixels.data, palette.data);
  gCurrentCase = "";
  return outcome;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

struct GuardCase {
  std::string name;
  Bytes file;
  std::int32_t queryResult;  // a file the query accepts must then decode with 0
};

void ExpectEveryCaseStaysInside(const std::vector<GuardCase>& cases) {
  NameFaultingCases();
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.name);
    const GuardedOutcome outcome = DecodeGuarded(c.name, c.file);
    EXPECT_EQ(outcome.queryResult, c.queryResult);
    if (outcome.queryResult == ResultOk) {
      EXPECT_EQ(outcome.decodeResult, ResultOk);
    }
  }
}

using Guard = ModuleTest;

TEST_F(Guard, SizesThatAreHugeNegativeOrWrap) {
  const std::vector<GuardCase> cases = {
      {"negative width and height", Text("P6 -1 -1 255\n\x01\x02\x03"), ResultOk},
      {"width -2^31", Text("P5 -2147483648 1 255\n\x01"), ResultOk},
      {"height -2^31", Text("P5 1 -2147483648 255\n\x01"), ResultOk},
      {"P1 width -2^31", Text("P1 -2147483648 2\n0101"), ResultOk},
      {"P4 width 2^32-1 wraps to -1", Text("P4 4294967295 1\n\xff"), ResultOk},
      {"width 2^32+1 wraps to 1", Text("P5 4294967297 1 255\n\x07"), ResultOk},
      {"zero by zero", Text("P6 0 0 255\n\x01"), ResultOk},
      {"zero height, raster present", Text("P1 5 0\n01010"), ResultOk},
      {"P5 width * 8 + 31 wraps", Text("P5 536870909 1 255\n\xff"), ResultBadHeader},
      {"P4 width 2^32-31 wraps to -31", Text("P4 4294967265 1\n\xff"), ResultOk},
      {"P6 width * 24 wraps", Text("P6 178956971 1 255\n\x01\x02\x03"), ResultBadHeader},
      {"P6 width * 24 + 31 wraps", Text("P6 178956970 1 255\n\x01\x02\x03"), ResultBadHeader},
      {"P5 buffer of exactly 2^32", Text("P5 4 1073741824 255\n\x01"), ResultBadHeader},
      {"P3 height 2^31-1", Text("P3 1 2147483647 255\n1 2 3\n"), ResultBadHeader},
      {"P5 65536 x 65537", Text("P5 65536 65537 255\n"), ResultBadHeader},
      {"P1 wide, short raster", Text("P1 100000 3\n0 1 0 1"), ResultOk},
      {"P4 lines read straight into the rows", Text("P4 200000 2\n\x81\x42"), ResultOk},
      {"P5 lines read straight into the rows", Text("P5 40000 3 255\n\x01\x02\x03"), ResultOk},
      {"P6 long lines, short raster", Text("P6 20000 3 255\n\x01\x02\x03\x04"), ResultOk},
  };
  ExpectEveryCaseStaysInside(cases);
}

// Every maximum value that changes how samples are read, for the four kinds
// that have one, with rasters that are empty, short, exact and too long.
TEST_F(Guard, MaximumValuesAndRasterLengths) {
  const char* const magics[] = {"P2", "P3", "P5", "P6"};
  const char* const maxValues[] = {"0", "1", "255", "65536", "2147483647", "-2147483648", "-1"};
  std::vector<GuardCase> cases;
  for (const char* magic : magics)
    for (const char* maxValue : maxValues) {
      const std::string header = std::string(magic) + " 3 2 " + maxValue + "\n";
      const bool plain = magic[1] <= '3';
      const std::string exact = plain ? std::string("-7 65536 2147483648 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 ")
                                      : std::string(3 * 2 * 3 * 4, '\x9c');
      const std::string rasters[][2] = {{"no raster", ""},
                                        {"short raster", exact.substr(0, exact.size() / 3)},
                                        {"exact raster", exact},
                                        {"long raster", exact + exact + "#\n999999999999 -\xff"}};
      for (const auto& raster : rasters)
        cases.push_back({header.substr(0, header.size() - 1) + ", " + raster[0], Text(header + raster[1]), ResultOk});
    }
  for (const char* magic : {"P1", "P4"})
    for (const std::string raster : {"", "0", "1 0 1 0 1 0 1 1 1", "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"})
      cases.push_back({std::string(magic) + " 3 2 with " + std::to_string(raster.size()) + " raster bytes",
                       Text(std::string(magic) + " 3 2\n" + raster), ResultOk});
  ExpectEveryCaseStaysInside(cases);
}

// Every magic, its header cut at every length: only the whole header reads.
TEST_F(Guard, EveryHeaderTruncation) {
  const char* const headers[] = {"P1 3 2\n", "P2 3 2 255\n", "P3 3 2 65535\n",
                                 "P4 3 2\n", "P5 3 2 255\n", "P6 3#c\n 2 255\n"};
  std::vector<GuardCase> cases;
  for (const std::string header : headers)
    for (std::size_t length = 0; length <= header.size(); ++length)
      cases.push_back({header.substr(0, 2) + " header cut to " + std::to_string(length) + " bytes",
                       Text(header.substr(0, length)), length == header.size() ? ResultOk : ResultBadHeader});
  ExpectEveryCaseStaysInside(cases);
}

// In the spirit of the best codecs' own tests: every byte of a few valid
// files flipped, zeroed and saturated, and every truncation, each decoded
// into guarded blocks. Whatever the query says, decoding what it accepted
// must succeed and stay inside.
TEST_F(Guard, EveryMutationOfValidFiles) {
  NameFaultingCases();
  const Bytes files[] = {
      BytesOf("P1\n# c\n3 2\n0 1 0\n1 0 1\n"),
      BytesOf("P2 3 2 1000\n0 500 1000\n7 8 9\n"),
      BytesOf("P3 2 2 255\n1 2 3 4 5 6\n7 8 9 10 11 12\n"),
      BytesOf("P4\n10 2\n\xff\xc0\x81\x40"),
      BytesOf("P5 3 2 65535\n\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b"),
      BytesOf("P6 2 1 255#c\r\n\x01\x02\x03\x04\x05\x06"),
  };
  for (const Bytes& file : files) {
    const std::string base(file.begin(), file.begin() + 2);
    for (std::size_t at = 0; at < file.size(); ++at) {
      const std::uint8_t mutations[] = {static_cast<std::uint8_t>(file[at] ^ 0xFF), 0x00, 0xFF};
      for (std::uint8_t value : mutations) {
        Bytes mutated = file;
        mutated[at] = value;
        const std::string name = base + " byte " + std::to_string(at) + " set to " + std::to_string(value);
        SCOPED_TRACE(name);
        const GuardedOutcome outcome = DecodeGuarded(name, mutated);
        if (outcome.queryResult == ResultOk) {
          EXPECT_EQ(outcome.decodeResult, ResultOk);
        }
      }
      const std::string name = base + " cut to " + std::to_string(at) + " bytes";
      SCOPED_TRACE(name);
      const GuardedOutcome outcome =
          DecodeGuarded(name, Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(at)));
      if (outcome.queryResult == ResultOk) {
        EXPECT_EQ(outcome.decodeResult, ResultOk);
      }
    }
  }
}

}  // namespace
