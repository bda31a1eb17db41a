// The host's query and decode of files whose system calls
// check-read-calls.sh watches (native only, run by that script under
// strace, not by the suite): each file is opened, read and closed, with no
// call to change its flags, no read that finds an end the image did not
// need, and no examination but where a decode needs the length first. The
// cases here only make the calls and check what they decoded; the script
// holds the rule on the calls.
#include <gtest/gtest.h>

#include <string>

#include "HostSequence.h"
#include "ModuleUnderTest.h"
#include "TestFiles.h"

namespace {

using ReadCalls = ModuleTest;

Bytes RawFile(const std::string& header, std::size_t rasterBytes) {
  Bytes file(header.begin(), header.end());
  for (std::size_t i = 0; i < rasterBytes; ++i) file.push_back(static_cast<std::uint8_t>(i * 131 + i / 509));
  return file;
}

Bytes PlainFile(const std::string& header, std::size_t samples) {
  std::string text = header;
  for (std::size_t i = 0; i < samples; ++i) text += std::to_string(i * 37 % 256) + (i % 16 == 15 ? "\n" : " ");
  return Bytes(text.begin(), text.end());
}

// The names tell the script which files to watch ("read-calls-"), which
// must cost exactly the six calls of a query and a decode ("-small"), which
// is large enough to be examined before its decode reads ("-lines") and
// which ends before its image ("-cut").
TEST_F(ReadCalls, TheQueryAndTheDecodeOfEachFile) {
  struct Case {
    const char16_t* name;
    Bytes file;
  };
  const Case cases[] = {
      {u"read-calls-small.ppm", RawFile("P6\n64 64\n255\n", 64 * 64 * 3)},
      {u"read-calls-small.pbm", RawFile("P4\n100 30\n", 13 * 30)},
      {u"read-calls-small.pgm", PlainFile("P2\n40 40\n255\n", 40 * 40)},
      // Lines read many at a time straight into the rows.
      {u"read-calls-lines.pgm", RawFile("P5\n2048 700\n255\n", 2048 * 700)},
      // A file that ends early: the reads stop at its end.
      {u"read-calls-cut.ppm", RawFile("P6\n64 64\n255\n", 1000)},
  };
  for (const Case& c : cases) {
    const HostDecoded decoded = QueryAndDecode(WriteTestFile(c.name, c.file));
    EXPECT_EQ(decoded.queryResult, ResultOk);
    EXPECT_EQ(decoded.decodeResult, ResultOk);
  }
}

}  // namespace
