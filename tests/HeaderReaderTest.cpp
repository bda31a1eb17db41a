// The character, number and header readers, over real files read through
// a deliberately tiny read-ahead so that every refill boundary is crossed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Platform.h"
#include "PnmReader.h"
#include "TestFiles.h"

namespace {

// A file opened with a read-ahead of `capacity` bytes.
struct OpenedStream {
  // Starts as no open file, so that the destructor has nothing to close when Open stops before a
  // file is opened.
  InputFile file{kNoInputHandle, 0};
  // The stream reads ahead into this array, so a capacity may not exceed 64 and the struct must
  // stay where it is once Open has run.
  std::uint8_t buffer[64] = {};
  PnmStream stream{};
  ~OpenedStream() {
    if (IsOpen(file)) CloseInputFile(file);
  }
};

// Fills the caller's struct in place, since the stream refers to its buffer. It returns nothing
// because ASSERT_TRUE can only be used in a void function.
void Open(OpenedStream& opened, const Bytes& bytes, std::size_t capacity, const std::u16string& name) {
  const HostPath path = WriteTestFile(name, bytes);
  opened.file = OpenInputFile(path.c_str());
  ASSERT_TRUE(IsOpen(opened.file));
  opened.stream = MakePnmStream(opened.file, opened.buffer, capacity);
}

// With 1 every byte needs a refill, with 3 the boundaries fall inside numbers and comments, and 64
// takes in each file below whole. None may exceed OpenedStream's buffer.
constexpr std::size_t kCapacities[] = {1, 3, 64};

TEST(NextChar, SkipsCommentsToTheirLineEnd) {
  struct Case {
    const char* name;
    Bytes file;
    std::string expected;  // the characters NextChar yields, up to the end of the file
  };
  // A comment takes its line end along, and that is one byte, CR or LF. In "a#xyz\r\nb" the CR
  // closes the comment and the LF comes out as a character, while in "a#xyz\nb" nothing is left
  // between a and b.
  const Case cases[] = {
      {"no comment", BytesOf("ab"), "ab"},
      {"comment to LF", BytesOf("a#xyz\nb"), "ab"},
      {"comment to CR", BytesOf("a#xyz\rb"), "ab"},
      {"CR LF leaves the LF", BytesOf("a#xyz\r\nb"), "a\nb"},
      {"comment after comment", BytesOf("#1\n#2\nz"), "z"},
      {"the byte after the line end may start a comment", BytesOf("#1\r#2\nz"), "z"},
      {"unterminated comment is the end", BytesOf("a#xyz"), "a"},
      {"comment ends at the last byte", BytesOf("a#xyz\n"), "a"},
      {"high bytes are plain bytes", BytesOf("\xff\x80"), "\xff\x80"},
  };
  for (const Case& c : cases)
    for (std::size_t capacity : kCapacities) {
      SCOPED_TRACE(c.name + std::string(", read-ahead ") + std::to_string(capacity));
      // Declared inside the loop, so that the file is closed before the next round writes the same
      // name again.
      OpenedStream opened;
      Open(opened, c.file, capacity, u"next.bin");
      std::string got;
      // The character stays an int until it has been compared with kEndOfFile; narrowed earlier, a
      // byte such as 0xFF could be confused with the end.
      for (int ch = NextChar(opened.stream); ch != kEndOfFile; ch = NextChar(opened.stream))
        got += static_cast<char>(ch);
      EXPECT_EQ(got, c.expected);
      EXPECT_EQ(NextChar(opened.stream), kEndOfFile) << "the end stays the end";
    }
}

struct Reading {
  bool read;
  // 64 bits wide, to hold both INT32_MIN and 2147483648, which the two readers give for the same
  // digits.
  std::int64_t value;  // when the read succeeds
  // Shows how much the reader consumed, on failure too: the byte that made it fail is gone.
  int next;            // the byte ReadByte gives after the read
};

// One number reader on a fresh stream over `file`; the value must be left
// alone when the read fails.
template <typename Value>
void ExpectReading(bool (*reader)(PnmStream&, Value&), const Bytes& file, std::size_t capacity, const Reading& want) {
  OpenedStream opened;
  Open(opened, file, capacity, u"number.bin");
  // A value that no case expects, so a write by a failing reader shows.
  Value value = 12345;
  EXPECT_EQ(reader(opened.stream, value), want.read);
  EXPECT_EQ(value, want.read ? want.value : 12345);
  EXPECT_EQ(ReadByte(opened.stream), want.next) << "next byte";
}

TEST(ReadNumber, SignsWrapTerminatorsAndFailures) {
  struct Case {
    const char* name;
    Bytes file;
    Reading asSigned, asUnsigned;
  };
  // A number needs one white-space byte after its digits, and that byte is consumed. Comments
  // vanish before this is judged: "2#c\n55 x" reads as 255, and in "9#c\nx " the x follows the 9
  // directly, so the read fails with the x consumed and the space next. Digits wrap modulo 2^32:
  // 4294967297 is 2^32 + 1 and gives 1. The unsigned reader fails on a sign, having consumed only
  // that.
  const Case cases[] = {
      {"plain", BytesOf("  42 x"), {true, 42, 'x'}, {true, 42, 'x'}},
      {"every white space before", BytesOf(" \t\n\v\f\r7\tx"), {true, 7, 'x'}, {true, 7, 'x'}},
      {"one terminator only", BytesOf("7\n\nx"), {true, 7, '\n'}, {true, 7, '\n'}},
      {"comment inside the number", BytesOf("2#c\n55 x"), {true, 255, 'x'}, {true, 255, 'x'}},
      {"comment before the number", BytesOf("#c\n9 x"), {true, 9, 'x'}, {true, 9, 'x'}},
      {"comment as terminator", BytesOf("9#c\n x"), {true, 9, 'x'}, {true, 9, 'x'}},
      {"comment's line end byte is not the terminator", BytesOf("9#c\nx "), {false, 0, ' '}, {false, 0, ' '}},
      {"minus", BytesOf("-12 x"), {true, -12, 'x'}, {false, 0, '1'}},
      {"plus", BytesOf("+12 x"), {true, 12, 'x'}, {false, 0, '1'}},
      {"sign then white space is zero", BytesOf("- x"), {true, 0, 'x'}, {false, 0, ' '}},
      {"wraps in 32 bits", BytesOf("4294967297 x"), {true, 1, 'x'}, {true, 1, 'x'}},
      {"2^31 wraps", BytesOf("2147483648 x"), {true, INT32_MIN, 'x'}, {true, 2147483648u, 'x'}},
      {"minus 2^31", BytesOf("-2147483648 x"), {true, INT32_MIN, 'x'}, {false, 0, '2'}},
      {"letter ends the digits", BytesOf("12a x"), {false, 0, ' '}, {false, 0, ' '}},
      {"letter instead of a number", BytesOf("a1 x"), {false, 0, '1'}, {false, 0, '1'}},
      {"number at the very end of the file", BytesOf("12"), {false, 0, kEndOfFile}, {false, 0, kEndOfFile}},
      {"sign at the very end", BytesOf("-"), {false, 0, kEndOfFile}, {false, 0, kEndOfFile}},
      {"only white space", BytesOf("  \n"), {false, 0, kEndOfFile}, {false, 0, kEndOfFile}},
  };
  for (const Case& c : cases)
    for (std::size_t capacity : kCapacities) {
      const std::string row = c.name + std::string(", read-ahead ") + std::to_string(capacity);
      {
        // Each reader has its own block, so that this trace ends before the other begins.
        SCOPED_TRACE(row + ", signed");
        ExpectReading(ReadSignedNumber, c.file, capacity, c.asSigned);
      }
      {
        SCOPED_TRACE(row + ", unsigned");
        ExpectReading(ReadUnsignedNumber, c.file, capacity, c.asUnsigned);
      }
    }
}

TEST(ReadHeader, FieldsAndWhereTheRasterBegins) {
  constexpr ReadStatus kRead = ReadStatus::Read;
  constexpr ReadStatus kMalformed = ReadStatus::Malformed;
  struct Case {
    const char* name;
    Bytes file;
    ReadStatus result;
    // Fields in the order magic, width, height, channels, maximum value, negative flag. The magic
    // holds its first character in the high byte: 'P' is 0x50 and '6' is 0x36, giving 0x5036.
    // Malformed rows leave it empty, as it is not compared.
    PnmHeader expected;
    // In a malformed row, 0 means that the position is not checked.
    int next;  // the raster's first byte
  };
  // Just one white-space byte separates the last number from the raster. After "15\r\n" the CR is
  // that byte, so the raster begins with the LF; after "255#x\n\rR" the comment takes the LF, the
  // CR terminates and R comes first. A negative maximum value is split into magnitude and flag:
  // -2147483648 gives 2147483648 and true.
  const Case cases[] = {
      {"P6", BytesOf("P6 640 480 255\nR"), kRead, {0x5036, 640, 480, 3, 255, false}, 'R'},
      {"comments between every field", BytesOf("P6#a\n3#b\n 2 #c\n255\nR"), kRead, {0x5036, 3, 2, 3, 255, false}, 'R'},
      {"a comment splits the maximum value", BytesOf("P5 1 1 2#x\n55 R"), kRead, {0x5035, 1, 1, 1, 255, false}, 'R'},
      {"comment right after the maximum value",
       BytesOf("P5 1 1 255#x\n\rR"),
       kRead,
       {0x5035, 1, 1, 1, 255, false},
       'R'},
      {"that comment's next byte must be white space", BytesOf("P5 1 1 255#x\nR"), kMalformed, {}, 0},
      {"CR LF line ends", BytesOf("P2\r\n4 4\r\n15\r\nR"), kRead, {0x5032, 4, 4, 1, 15, false}, '\n'},
      {"P4 has no maximum value", BytesOf("P4 10 2\nR"), kRead, {0x5034, 10, 2, 1, 1, false}, 'R'},
      {"P1", BytesOf("P1\n1 1\n1"), kRead, {0x5031, 1, 1, 1, 1, false}, '1'},
      {"negative maximum value", BytesOf("P5 1 1 -255 R"), kRead, {0x5035, 1, 1, 1, 255, true}, 'R'},
      {"maximum value -2^31", BytesOf("P5 1 1 -2147483648 R"), kRead, {0x5035, 1, 1, 1, 2147483648u, true}, 'R'},
      {"maximum value 0", BytesOf("P2 1 1 0 R"), kRead, {0x5032, 1, 1, 1, 0, false}, 'R'},
      {"negative width", BytesOf("P2 -3 1 255 R"), kRead, {0x5032, -3, 1, 1, 255, false}, 'R'},
      {"last number ends the file", BytesOf("P5 1 1 255"), kMalformed, {}, 0},
      {"white space before the magic", BytesOf(" P3 1 1 255 R"), kMalformed, {}, 0},
      {"P7 reads three numbers then fails", BytesOf("P7 1 2 3 R"), kMalformed, {}, 'R'},
      {"P0 too", BytesOf("P0 1 2 3 R"), kMalformed, {}, 'R'},
      {"P9 fails at the width", BytesOf("P9 abc"), kMalformed, {}, 'b'},
      {"one byte", BytesOf("P"), kMalformed, {}, kEndOfFile},
  };
  for (const Case& c : cases)
    for (std::size_t capacity : kCapacities) {
      SCOPED_TRACE(c.name + std::string(", read-ahead ") + std::to_string(capacity));
      OpenedStream opened;
      Open(opened, c.file, capacity, u"header.pnm");
      PnmHeader header{};
      const ReadStatus result = ReadHeader(opened.stream, header);
      EXPECT_EQ(result, c.result);
      // Fields are compared only when the read succeeded as expected; otherwise the status check
      // above has already reported the difference.
      if (result == kRead && c.result == kRead) {
        EXPECT_EQ(header.magic, c.expected.magic);
        EXPECT_EQ(header.width, c.expected.width);
        EXPECT_EQ(header.height, c.expected.height);
        EXPECT_EQ(header.channels, c.expected.channels);
        EXPECT_EQ(header.maxValue, c.expected.maxValue);
        EXPECT_EQ(header.negativeMaxValue, c.expected.negativeMaxValue);
      }
      // A successful read must always stop right at the raster; a refused one is checked only
      // where its row names a byte.
      if (c.result == kRead || c.next != 0) {
        EXPECT_EQ(ReadByte(opened.stream), c.next) << "next byte";
      }
    }
}

}  // namespace
