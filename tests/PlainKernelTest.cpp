// The plain kernels read P2 and P3 samples exactly as the exact number
// reader does. The reference is a decode through a one-byte read-ahead,
// where no kernel ever has a number whole in front of it; every kernel,
// forced in turn, must reproduce it byte for byte through read-aheads whose
// refills fall at every kind of place.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "InstructionSets.h"
#include "Platform.h"
#include "PlainKernels.h"
#include "PnmReader.h"
#include "ReadAheadDecode.h"
#include "TestFiles.h"

namespace {

// Runs `body` with each kernel the processor runs, then gives the widest back.
template <typename Body>
void ForEachPlainKernel(Body body) {
  for (PlainKernel kernel : {PlainKernel::Portable, PlainKernel::Ssse3, PlainKernel::Avx2, PlainKernel::Avx512Vbmi2}) {
    if (UsePlainKernelForTesting(kernel) != kernel) {
      std::printf("this processor does not run the %s plain kernel: it is not tested\n", PlainKernelName(kernel));
      continue;
    }
    SCOPED_TRACE(std::string("plain kernel ") + PlainKernelName(kernel));
    body();
  }
  UsePlainKernelForTesting(PlainKernel::Avx512Vbmi2);
}

// Read-aheads around the kernels' blocks (16, 32 and 64 bytes) and the
// portable path's eight, and one as large as the decoder's.
const std::size_t kCapacities[] = {8, 9, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 100, 127, 128, 4096, 65536};

// Decodes `file` with every kernel through every read-ahead against the
// one-byte reference.
void ExpectEveryKernelDecodesAsTheExactReader(const std::string& file) {
  const HostPath path = WriteTestFile(u"plain.pnm", Bytes(file.begin(), file.end()));
  const Bytes reference = DecodeWithReadAhead(path, 1);
  ASSERT_FALSE(reference.empty()) << "the reference decode failed";
  ForEachPlainKernel([&] {
    for (std::size_t capacity : kCapacities) {
      const Bytes decoded = DecodeWithReadAhead(path, capacity);
      if (decoded != reference) {
        std::size_t first = 0;
        while (first < decoded.size() && decoded[first] == reference[first]) ++first;
        ADD_FAILURE() << "read-ahead " << capacity << ": byte " << first << " differs, have " << int{decoded[first]}
                      << ", want " << int{reference[first]};
      }
    }
  });
}

// A header whose raster starts `start` bytes into the file modulo 64, so
// that the kernels' blocks fall at every place of the text.
std::string HeaderAt(std::size_t start, const std::string& magic, const std::string& rest) {
  const std::size_t bare = magic.size() + 1 + rest.size() + 1;
  return magic + std::string(1 + (start + 64 - bare % 64) % 64, ' ') + rest + "\n";
}

// Awkward layouts, each a text of samples set after headers that put its
// first byte at every place modulo 64, for maximum values on each path:
// short numbers, the 16-bit path, reduced samples, more than 16 bits, and
// negative maximum values (signed numbers).
TEST(PlainKernels, AwkwardLayoutsDecodeAsTheExactReader) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"every white space and CR LF", "1\t2\n3\v4\f5\r6 7\r\n8\r\n\r\n9  10\t\t11\n\v\f\r 12 "},
      {"comments between and inside numbers", "1 # a comment 2 3\n4 2#inside\n55 6#\r\n7 #\n# two\n8 9#x\r10 11#"},
      {"leading zeros and long numbers",
       "000255 0 00 0000000000013 99999 100000 65535 65536 123456 1234567 12345678 4294967295 7 "},
      {"32-bit wrap-around", "4294967296 4294967301 99999999999 18446744073709551617 5 "},
      {"signs", "-5 +6 - 7 + 8 -0 +00012 9 -4294967295 10 +-3 11 "},
      {"stray bytes", "3a 4 a 5 \x80 6 7\xff 8 ; 9 x10 11 "},
      {"one-digit numbers", "1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 "},
      {"short numbers close together", "5 123 7 45 9 1 2 345 6 78 9 1 2 3 456 7 8 90 1 2 3 4 567 8 9 "},
      {"samples above the maximum value", "300 256 1000 4095 65535 70000 99999 16777216 "},
      {"a number that ends at the end of the file", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17"},
      {"a sign at the end of the file", "1 2 3 4 5 6 7 8 9 10 11 12 -"},
      {"a comment at the end of the file", "1 2 3 4 5 6 7 8 9 10 11 12 # no line end"},
      {"long runs of white space",
       std::string(70, ' ') + "12" + std::string(33, '\n') + "34" + std::string(17, '\t') + "5 6 7 8 9 10 "},
  };
  for (const Case& c : cases)
    for (const char* maxValue : {"255", "15", "1000", "65535", "65536", "4294967295", "-255", "-65535", "0"})
      for (const char* shape : {"P2 7 5", "P3 3 2", "P2 1 40", "P2 17 3"})
        for (std::size_t start : {0u, 1u, 7u, 8u, 13u, 15u, 16u, 31u, 32u, 47u, 60u, 63u}) {
          SCOPED_TRACE(std::string(c.name) + ", " + shape + " " + maxValue + ", raster at " + std::to_string(start) +
                       " mod 64");
          ExpectEveryKernelDecodesAsTheExactReader(
              HeaderAt(start, std::string(shape).substr(0, 2), std::string(shape).substr(3) + " " + maxValue) + c.text);
        }
}

// Numbers of one to six digits ended at every byte of a 64-byte block, a
// comment's "#" at every byte, and rows of every width up to 33 samples,
// so that rows end and numbers straddle at every place of the kernels'
// blocks and of the read-ahead's refills.
TEST(PlainKernels, NumbersAndCommentsAtEveryPlaceOfABlock) {
  for (std::size_t digits = 1; digits <= 6; ++digits)
    for (std::size_t at = 0; at < 64; ++at) {
      std::string text(at, ' ');
      for (std::size_t i = 0; i < 40; ++i) text += std::string(digits, static_cast<char>('1' + i % 9)) + " ";
      text += "#c\n" + std::string(at % 5, '7') + " 12 34\r\n56 ";
      for (const char* header : {"P2 13 9 255\n", "P3 5 8 65535\n", "P2 33 2 999\n"}) {
        SCOPED_TRACE(std::to_string(digits) + " digits from byte " + std::to_string(at) + ", " + header);
        ExpectEveryKernelDecodesAsTheExactReader(header + text);
      }
    }
}

// A fixed-seed stream of mostly ordinary numbers with now and then
// something only the exact reader takes, in files cut at random lengths.
TEST(PlainKernels, RandomTextsDecodeAsTheExactReader) {
  std::mt19937 random(20270104);
  const char* const odd[] = {"#c\n",       "# x y 1 2\r\n", "-",    "+",  "a",  "\x80", "0000000000",
                             "4294967297", "123456",        "\r\n", "\v", "\f", "#",    "9#\n9"};
  const char* const white[] = {" ", "\n", "\t", "\r\n", "  ", "\r", "\v", "\f"};
  for (int round = 0; round < 60; ++round) {
    const int maxDigits = 1 + round % 5;
    std::string text;
    for (int i = 0; i < 3000; ++i) {
      if (random() % 97 == 0) text += odd[random() % std::size(odd)];
      const int length = 1 + static_cast<int>(random() % static_cast<unsigned>(maxDigits));
      for (int d = 0; d < length; ++d) text += static_cast<char>('0' + random() % 10);
      text += white[random() % 16 < 12 ? 0 : random() % std::size(white)];
    }
    text.resize(text.size() - random() % 200);
    const std::size_t width = 1 + random() % 300;
    const char* const maxValues[] = {"255", "65535", "1000", "-255", "4095"};
    const std::string header = std::string(round % 2 == 0 ? "P2 " : "P3 ") + std::to_string(width) + " " +
                               std::to_string(5000 / width) + " " +
                               maxValues[static_cast<std::size_t>(round) % std::size(maxValues)] + "\n";
    SCOPED_TRACE("round " + std::to_string(round) + ", " + header);
    ExpectEveryKernelDecodesAsTheExactReader(header + text);
  }
}

// The module's choice is what the system announces: POPCNT with every
// vector kernel, and AVX-512 only with VBMI2 as well as VBMI (the native
// portable build, which has no vector kernels, leaves this test out by its
// name).
TEST(PlainKernels, DetectsTheWidestInstructionSetTheSystemAnnounces) {
  const std::string flags = ProcessorFlags();
  if (flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo to compare with";
  const auto has = [&](const char* flag) { return flags.find(std::string(" ") + flag + " ") != std::string::npos; };
  const bool avx512 = has("avx512f") && has("avx512bw") && has("avx512vbmi") && has("avx512_vbmi2");
  const PlainKernel expected = !has("popcnt")          ? PlainKernel::Portable
                               : avx512 && has("avx2") ? PlainKernel::Avx512Vbmi2
                               : has("avx2")           ? PlainKernel::Avx2
                               : has("ssse3")          ? PlainKernel::Ssse3
                                                       : PlainKernel::Portable;
  EXPECT_EQ(std::string(PlainKernelName(ActivePlainKernel())), PlainKernelName(expected));
}

// The kernels' own promise, seen without the decoder: what they report
// consumed ends just after a terminator, and the samples and the previous
// value are those of the numbers in it.
TEST(PlainKernels, ReportWhatTheyConsumedAndTheLastNumber) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += std::to_string(i * 37 % 1000) + (i % 7 == 0 ? "\r\n" : " ");
  const Bytes bytes(text.begin(), text.end());
  ForEachPlainKernel([&] {
    for (std::size_t count : {1u, 15u, 16u, 17u, 200u, 300u}) {
      Bytes out(count, 0xEE);
      std::uint32_t previous = 0xDEADBEEF;
      const PlainRun run = ReadPlainSamples(bytes.data(), bytes.size(), 0, out.data(), count, previous);
      // The last numbers of the text are left: a kernel needs bytes behind them.
      ASSERT_GE(run.stored, std::min<std::size_t>(count, 197)) << count;
      ASSERT_LE(run.stored, count);
      for (std::size_t i = 0; i < run.stored; ++i)
        EXPECT_EQ(out[i], static_cast<std::uint8_t>(i * 37 % 1000)) << "sample " << i;
      EXPECT_EQ(previous, (run.stored - 1) * 37 % 1000) << count;
      ASSERT_GT(run.consumed, 0u);
      const std::uint8_t last = bytes[run.consumed - 1];
      EXPECT_TRUE(last == ' ' || last == '\r') << "the run ends after byte " << int{last};
    }
    Bytes none(4, 0xEE);
    std::uint32_t previous = 77;
    const Bytes comment = BytesOf("# 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20\n");
    const PlainRun run = ReadPlainSamples(comment.data(), comment.size(), 0, none.data(), 4, previous);
    EXPECT_EQ(run.stored, 0u);
    EXPECT_EQ(run.consumed, 0u);
    EXPECT_EQ(previous, 77u) << "a kernel that stored nothing changed the previous value";
  });
}

}  // namespace
