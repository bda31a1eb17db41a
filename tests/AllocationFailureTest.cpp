// A shortage of memory at each allocation of each export, one at a time:
// every call returns its success or its own failure code (never 0 for a
// failure, never an abort or an exception), and a failed save leaves the
// original as it was and no new file. Runs only with tests/FailingAlloc.c
// preloaded (the allocation_failure test); skipped otherwise.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "HostSequence.h"
#include "ModuleUnderTest.h"
#include "Platform.h"
#include "SaveFixtures.h"

namespace {

using AllocationFailure = ModuleTest;

// Far more allocations than any export makes: the walk ends long before.
constexpr long kMostAllocations = 10000;

using ArmFunction = void (*)(long);
using DisarmFunction = int (*)();

struct ExportCall {
  const char* name;
  std::function<std::int32_t()> call;
  std::set<std::int32_t> failureCodes;
  // Checks what the call left after it failed; run after each failed call.
  std::function<void()> afterFailure;
  // Sets the files up again before each call.
  std::function<void()> prepare;
};

TEST_F(AllocationFailure, EachAllocationOfEachExportFailsCleanly) {
  const auto arm = reinterpret_cast<ArmFunction>(dlsym(RTLD_DEFAULT, "FailingAllocArm"));
  const auto disarm = reinterpret_cast<DisarmFunction>(dlsym(RTLD_DEFAULT, "FailingAllocDisarm"));
  if (arm == nullptr || disarm == nullptr) GTEST_SKIP() << "the failing allocator is not preloaded";

  const HostPath readable = WriteTestFile(u"image.ppm", BytesOf("P6 2 1 255\n\x01\x02\x03\x04\x05\x06"));
  const HostPath plain = WriteTestFile(u"image.pbm", BytesOf("P1 3 2 1 0 1 0 1 0"));
  const HostPath folder = MakeTestFolder(u"saves");
  const HostPath existing = InFolder(folder, u"existing.ppm");
  const HostPath fresh = InFolder(folder, u"new.ppm");
  const Bytes original = BytesOf("P5 1 1 255\n\x7F");
  const TestImage colour = PatternImage(300, 40, 24, 1);
  const TestImage indexed = PatternImage(300, 40, 8, 2);
  const TestImage bitmap = PatternImage(300, 40, 1, 3);
  const Bytes blackWhite = BytesOf("\x00\x00\x00\xFF\xFF\xFF");

  FormatInfo info = HostRecord();
  Bytes pixels(64, kHostPixelFill);
  Bytes palette(kFullPaletteBytes, kHostPaletteFill);
  const auto described = [](std::int32_t width, std::int32_t height, std::int32_t bpp) {
    FormatInfo record = HostRecord();
    record.width = width;
    record.height = height;
    record.bitsPerPixel = bpp;
    return record;
  };
  const FormatInfo pixmapInfo = described(2, 1, 24);
  const FormatInfo bitmapInfo = described(3, 2, 1);
  const auto resetExisting = [&] { WriteFileBytes(existing, original); };
  const auto removeFresh = [&] { RemoveFile(fresh.c_str()); };
  const auto originalKept = [&] {
    EXPECT_EQ(ReadFileBytes(existing), original) << "the original changed";
    EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"existing.ppm"}) << "a file was left";
  };
  const auto nothingNew = [&] {
    EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"existing.ppm"}) << "a file was left";
  };
  const std::set<std::int32_t> readFailures = {ResultOpenReadFailed, ResultBadHeader, ResultDecodeFailed};
  const std::set<std::int32_t> saveFailures = {ResultOpenWriteFailed, ResultEncodeFailed};
  const auto noCheck = [] {};

  const ExportCall calls[] = {
      {"query", [&] { return module.getFormatInfo(readable.c_str(), &info); }, readFailures, noCheck, noCheck},
      {"decode a raw pixmap",
       [&] { return module.decodeFormat(readable.c_str(), &pixmapInfo, pixels.data(), palette.data()); }, readFailures,
       noCheck, noCheck},
      {"decode a plain bitmap",
       [&] { return module.decodeFormat(plain.c_str(), &bitmapInfo, pixels.data(), palette.data()); }, readFailures,
       noCheck, noCheck},
      {"save 24 bits over a file",
       [&] { return module.encodeFormat(existing.c_str(), &colour.info, colour.pixels.data(), nullptr); }, saveFailures,
       originalKept, resetExisting},
      {"save 8 bits over a file",
       [&] { return module.encodeFormat(existing.c_str(), &indexed.info, indexed.pixels.data(), palette.data()); },
       saveFailures, originalKept, resetExisting},
      {"save an inverted bitmap over a file",
       [&] { return module.encodeFormat(existing.c_str(), &bitmap.info, bitmap.pixels.data(), blackWhite.data()); },
       saveFailures, originalKept, resetExisting},
      {"save a new file",
       [&] { return module.encodeFormat(fresh.c_str(), &colour.info, colour.pixels.data(), nullptr); }, saveFailures,
       nothingNew, removeFresh},
  };
  for (const ExportCall& c : calls) {
    long failed = 0;
    for (long n = 1; n <= kMostAllocations; ++n) {
      SCOPED_TRACE(std::string(c.name) + ", allocation " + std::to_string(n) + " failing");
      c.prepare();
      arm(n);
      const std::int32_t result = c.call();
      const bool fired = disarm() != 0;
      if (!fired) {
        EXPECT_EQ(result, ResultOk) << "without a failure";
        break;
      }
      ++failed;
      if (result == ResultOk) continue;  // a shortage the call could do without
      EXPECT_EQ(c.failureCodes.count(result), 1u) << "result " << result;
      c.afterFailure();
    }
    RecordProperty(std::string(c.name) + " allocations", std::to_string(failed));
  }
  removeFresh();
}

}  // namespace
