// A shortage of memory at each allocation of each export, one at a time and
// from one on: every call returns its success, with exactly the result it
// gives with memory to spare, or its own failure code (never a false 0,
// never an abort, an exception or a crash), and a failed save leaves the
// original as it was and no new file. Both after a good call and as the
// first call of a fresh process, where whatever the module sets up on
// first use must do without memory too. Natively it runs only with
// tests/FailingAlloc.c preloaded (the allocation_failure test); on Windows
// the DLL's imports of the C runtime's allocators are patched
// (tests/FailingAllocatorWindows.cpp), each case in a process of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "FailingAllocator.h"
#include "HostSequence.h"
#include "ModuleUnderTest.h"
#include "Platform.h"
#include "SaveFixtures.h"

namespace {

// Far more allocations than any export makes: the walk ends long before.
constexpr long kMostAllocations = 10000;

// Set in the fresh process to the allocation that fails first.
constexpr char kFirstCallVariable[] = "PNM_FIRST_CALL_FAILING_FROM";
// Room for the largest image a case decodes, so that a fresh process sizes
// its buffer without asking the module first.
constexpr std::size_t kMostDecodedBytes = 64 * 1024;

enum class Export { Registration, Query, Decode, Save };
// A path of a few characters, or one longer than Windows' classic limit of
// 260 characters, which the module's path handling takes through the heap.
enum class PathLength { Short, Long };

Bytes Concatenated(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// A raw pixmap larger than the decoder's small fallback read-ahead, so that
// a decode without its heap read-ahead refills the small one many times.
Bytes LargePixmap() { return Concatenated(BytesOf("P6 80 40 255\n"), PatternImage(240, 40, 8, 4).pixels); }
Bytes WidePixmap() { return Concatenated(BytesOf("P6 40 2 65535\n"), PatternImage(480, 1, 8, 5).pixels); }
Bytes SmallPixmap() { return BytesOf("P6 2 1 255\n\x01\x02\x03\x04\x05\x06"); }
Bytes PlainBitmap() { return BytesOf("P1 3 2 1 0 1 0 1 0"); }
Bytes PlainGraymap() { return BytesOf("P2 3 2 15 0 1 2 # note\n 3 14 15"); }
Bytes PlainPixmap() { return BytesOf("P3 2 1 1000 1 2 3 400 500 1000"); }
Bytes RawBitmap() { return BytesOf("P4 9 2 \xA5\x80\x5A\x00"); }
Bytes RawGraymap() { return BytesOf("P5 2 2 1000\n\x00\x01\x01\x00\x03\xE8\x02\x00"); }

struct AllocationCase {
  const char* name;
  Export call;
  Bytes (*file)();            // the file read, or the one a save replaces; null for a new file
  std::int32_t bitsPerPixel;  // of the image saved
  PathLength path;
};

// Named by its name where GoogleTest lists the cases.
void PrintTo(const AllocationCase& c, std::ostream* out) { *out << c.name; }

const AllocationCase kCases[] = {
    {"registration", Export::Registration, nullptr, 0, PathLength::Short},
    {"query", Export::Query, SmallPixmap, 0, PathLength::Short},
    {"query_long_path", Export::Query, SmallPixmap, 0, PathLength::Long},
    {"decode_P1", Export::Decode, PlainBitmap, 0, PathLength::Short},
    {"decode_P2", Export::Decode, PlainGraymap, 0, PathLength::Short},
    {"decode_P3", Export::Decode, PlainPixmap, 0, PathLength::Short},
    {"decode_P4", Export::Decode, RawBitmap, 0, PathLength::Short},
    {"decode_P5_two_byte_samples", Export::Decode, RawGraymap, 0, PathLength::Short},
    {"decode_P6", Export::Decode, LargePixmap, 0, PathLength::Short},
    {"decode_P6_two_byte_samples", Export::Decode, WidePixmap, 0, PathLength::Short},
    {"decode_long_path", Export::Decode, SmallPixmap, 0, PathLength::Long},
    {"save_24_bits_over_a_file", Export::Save, SmallPixmap, 24, PathLength::Short},
    {"save_32_bits_over_a_file", Export::Save, SmallPixmap, 32, PathLength::Short},
    {"save_16_bits_over_a_file", Export::Save, SmallPixmap, 16, PathLength::Short},
    {"save_8_bits_over_a_file", Export::Save, SmallPixmap, 8, PathLength::Short},
    {"save_4_bits_over_a_file", Export::Save, SmallPixmap, 4, PathLength::Short},
    {"save_1_bit_over_a_file", Export::Save, SmallPixmap, 1, PathLength::Short},
    {"save_a_new_file", Export::Save, nullptr, 24, PathLength::Short},
    {"save_long_path", Export::Save, SmallPixmap, 24, PathLength::Long},
};

const std::set<std::int32_t> kReadFailures = {ResultOpenReadFailed, ResultBadHeader, ResultDecodeFailed};
const std::set<std::int32_t> kSaveFailures = {ResultOpenWriteFailed, ResultEncodeFailed};

// A palette whose entries all differ, index 1 white: a 1-bit save inverts.
Bytes ColourPalette() {
  Bytes palette(kFullPaletteBytes);
  for (std::size_t i = 0; i < palette.size(); ++i) palette[i] = static_cast<std::uint8_t>(i * 37 + 11);
  std::memset(palette.data() + 3, 0xFF, 3);
  return palette;
}

// The case's file in a folder of the test's own. A long path gets a long
// file name, so that the folder itself stays short enough to be listed.
HostPath CaseFile(const HostPath& folder, PathLength length) {
  return InFolder(folder, length == PathLength::Short ? u"image.pnm" : std::u16string(200, u'n') + u".pnm");
}

std::string FileName(PathLength length) {
  return length == PathLength::Short ? "image.pnm" : std::string(200, 'n') + ".pnm";
}

Bytes BytesOfRecord(const void* record, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(record);
  return Bytes(bytes, bytes + size);
}

// Whether the module has been called before the calls under test. In a
// fresh process a decode is preceded by its query, as the host does it.
enum class Calls { AfterAGoodCall, FirstInTheProcess };

// One export call of a case, set up anew before each call, and what it
// left for the host afterwards.
class CaseRun {
 public:
  CaseRun(const ModuleExports& module, const AllocationCase& c, Calls calls)
      : module_(module),
        case_(c),
        calls_(calls),
        folder_(MakeTestFolder(u"files")),
        target_(CaseFile(folder_, c.path)) {
    if (c.file != nullptr) original_ = c.file();
    if (c.call == Export::Query || c.call == Export::Decode) WriteFileBytes(target_, original_);
    if (c.call == Export::Decode && calls == Calls::FirstInTheProcess) pixels_.resize(kMostDecodedBytes);
    if (c.call == Export::Decode && calls == Calls::AfterAGoodCall) {
      info_ = HostRecord();
      EXPECT_EQ(module_.getFormatInfo(target_.c_str(), &info_), ResultOk) << "the case's file does not read";
      pixels_.resize(BufferSize(info_.width, info_.height, info_.bitsPerPixel));
    }
    if (c.call == Export::Save) image_ = PatternImage(300, 40, c.bitsPerPixel, 6);
  }

  void Prepare() {
    if (case_.call == Export::Save && original_.empty()) RemoveFile(target_.c_str());
    if (case_.call == Export::Save && !original_.empty()) WriteFileBytes(target_, original_);
    const bool queried =
        case_.call == Export::Query || (case_.call == Export::Decode && calls_ == Calls::FirstInTheProcess);
    info_ = queried ? HostRecord() : info_;
    std::fill(pixels_.begin(), pixels_.end(), kHostPixelFill);
    palette_.assign(kFullPaletteBytes, kHostPaletteFill);
    registration_ = PlugInInfo{};
    registration_.interfaceVersion = kPlugInInterfaceVersion;
  }

  // The export alone, allocating nothing of its own: natively every
  // allocation of the process counts while a failure is armed.
  std::int32_t Call() {
    switch (case_.call) {
      case Export::Registration: {
        if (module_.getPlugInInfo(&registration_) != 1) return -1;
        if (module_.getPlugInFiles(files_, static_cast<std::int32_t>(std::size(files_))) != 1) return -1;
        return module_.isFormat(reinterpret_cast<const std::uint8_t*>("P6 1"), 0, 4) == 1 ? ResultOk : -1;
      }
      case Export::Query: return module_.getFormatInfo(target_.c_str(), &info_);
      case Export::Decode: {
        if (calls_ == Calls::FirstInTheProcess) {
          const std::int32_t queried = module_.getFormatInfo(target_.c_str(), &info_);
          if (queried != ResultOk) return queried;
          if (BufferSize(info_.width, info_.height, info_.bitsPerPixel) > pixels_.size()) return -1;
        }
        return module_.decodeFormat(target_.c_str(), &info_, pixels_.data(), palette_.data());
      }
      case Export::Save:
        return module_.encodeFormat(target_.c_str(), &image_.info, image_.pixels.data(), savedPalette_.data());
    }
    return -1;
  }

  // Everything the call gave the host: records, buffers, or the saved file.
  Bytes Output() const {
    switch (case_.call) {
      case Export::Registration:
        return Concatenated(BytesOfRecord(&registration_, sizeof registration_), BytesOfRecord(files_, sizeof files_));
      case Export::Query: return BytesOfRecord(&info_, sizeof info_);
      case Export::Decode: return Concatenated(pixels_, palette_);
      case Export::Save: return ReadFileBytes(target_);
    }
    return {};
  }

  const std::set<std::int32_t>& FailureCodes() const {
    static const std::set<std::int32_t> none;
    if (case_.call == Export::Save) return kSaveFailures;
    return case_.call == Export::Registration ? none : kReadFailures;
  }

  // A refused query leaves the host's record alone; a failed save leaves the
  // file it replaces as it was, or no file, and nothing else.
  void ExpectFailureLeftNoTrace() const {
    if (case_.call == Export::Query) {
      const FormatInfo untouched = HostRecord();
      EXPECT_EQ(std::memcmp(&info_, &untouched, sizeof info_), 0) << "a refused query wrote the record";
    }
    if (case_.call != Export::Save) return;
    EXPECT_EQ(ReadFileBytes(target_), original_) << "the original changed";
    const std::vector<std::string> left = FolderEntries(folder_);
    EXPECT_EQ(left, original_.empty() ? std::vector<std::string>{} : std::vector<std::string>{FileName(case_.path)})
        << "a file was left";
  }

 private:
  const ModuleExports& module_;
  const AllocationCase& case_;
  Calls calls_;
  HostPath folder_;
  HostPath target_;
  Bytes original_;
  FormatInfo info_{};
  Bytes pixels_;
  Bytes palette_;
  TestImage image_{};
  Bytes savedPalette_ = ColourPalette();
  PlugInInfo registration_{};
  Utf16Char files_[64]{};
};

class AllocationFailure : public ModuleTest, public testing::WithParamInterface<AllocationCase> {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    if (HasFatalFailure()) return;
    std::string why;
    if (!FailingAllocatorReady(why)) GTEST_SKIP() << why;
  }
};

const char* SpanName(FailureSpan span) {
  return span == FailureSpan::OnlyTheNth ? "only allocation " : "every allocation from ";
}

TEST_P(AllocationFailure, EachAllocationFailsCleanly) {
  CaseRun run(module, GetParam(), Calls::AfterAGoodCall);
  run.Prepare();
  const std::int32_t cleanResult = run.Call();
  const Bytes expected = run.Output();
  ASSERT_EQ(cleanResult, ResultOk) << "the case fails with memory to spare";

  for (const FailureSpan span : {FailureSpan::OnlyTheNth, FailureSpan::FromTheNthOn}) {
    long failed = 0;
    for (long n = 1; n <= kMostAllocations; ++n) {
      SCOPED_TRACE(std::string(SpanName(span)) + std::to_string(n) + " failing");
      run.Prepare();
      ArmAllocationFailure(n, span);
      const std::int32_t result = run.Call();
      const bool fired = DisarmAllocationFailure();
      if (!fired) {
        EXPECT_EQ(result, ResultOk) << "without a failure";
        EXPECT_EQ(run.Output(), expected) << "without a failure";
        break;
      }
      ++failed;
      if (result == ResultOk) {
        // A shortage the call could do without: then its result is whole.
        EXPECT_EQ(run.Output(), expected) << "a false 0";
      } else {
        EXPECT_EQ(run.FailureCodes().count(result), 1u) << "result " << result;
        run.ExpectFailureLeftNoTrace();
      }
      if (HasFailure()) return;
    }
    RecordProperty(span == FailureSpan::OnlyTheNth ? "allocations failed alone" : "allocations failed from then on",
                   std::to_string(failed));
  }
}

// Where the fresh process tells the walk below whether its armed calls
// met an allocation: shared by the two processes, named by the case.
HostPath FirstCallReport(const AllocationCase& c) {
  return HostPathOfUtf8(std::string("AllocationFailure-first-call-") + c.name + ".report");
}

const char kFailed[] = "an allocation failed";
const char kNoneFailed[] = "no allocation failed";

// Each allocation from the n-th on failing in the module's first calls of a
// fresh process (FirstCallChild below), for n = 1, 2, ... until the calls
// get through without meeting one.
TEST_P(AllocationFailure, EachAllocationFailsCleanlyInAFreshProcess) {
  const HostPath report = FirstCallReport(GetParam());
  const std::string filter = std::string("EveryExport/FirstCallChild.TheArmedCalls/") + GetParam().name;
  for (long n = 1; n <= kMostAllocations; ++n) {
    SCOPED_TRACE("every allocation from " + std::to_string(n) + " failing in a fresh process");
    RemoveFile(report.c_str());
    std::string why;
    ASSERT_EQ(RunThisProgramAgain(filter, kFirstCallVariable, std::to_string(n), why), 0) << why;
    const Bytes said = ReadFileBytes(report);
    const std::string told(said.begin(), said.end());
    if (told == kNoneFailed) {
      RecordProperty("allocations failed in a fresh process", std::to_string(n - 1));
      RemoveFile(report.c_str());
      return;
    }
    ASSERT_EQ(told, kFailed) << "the fresh process left no report";
  }
  FAIL() << "the calls made more than " << kMostAllocations << " allocations";
}

INSTANTIATE_TEST_SUITE_P(EveryExport, AllocationFailure, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<AllocationCase>& param) { return param.param.name; });

// The fresh process's half of the walk above, run only by it: the case's
// calls with every allocation from the n-th on failing, then the same
// calls with memory to spare, whose result a 0 under the shortage must
// match.
using FirstCallChild = AllocationFailure;

TEST_P(FirstCallChild, TheArmedCalls) {
  const char* failingFrom = std::getenv(kFirstCallVariable);
  if (failingFrom == nullptr)
    GTEST_SKIP() << "runs only in the fresh process of EachAllocationFailsCleanlyInAFreshProcess";
  CaseRun run(module, GetParam(), Calls::FirstInTheProcess);
  run.Prepare();
  ArmAllocationFailure(std::atol(failingFrom), FailureSpan::FromTheNthOn);
  const std::int32_t result = run.Call();
  const bool fired = DisarmAllocationFailure();
  const Bytes output = run.Output();
  if (result != ResultOk) {
    EXPECT_TRUE(fired) << "result " << result << " with memory to spare";
    EXPECT_EQ(run.FailureCodes().count(result), 1u) << "result " << result;
    run.ExpectFailureLeftNoTrace();
  }
  run.Prepare();
  ASSERT_EQ(run.Call(), ResultOk) << "the case fails with memory to spare";
  if (result == ResultOk) {
    EXPECT_EQ(output, run.Output()) << (fired ? "a false 0" : "a result that differs from the next call's");
  }
  if (!HasFailure()) WriteFileBytes(FirstCallReport(GetParam()), fired ? BytesOf(kFailed) : BytesOf(kNoneFailed));
}

INSTANTIATE_TEST_SUITE_P(EveryExport, FirstCallChild, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<AllocationCase>& param) { return param.param.name; });

}  // namespace
