// Saving over a file that others read: a save either completes or leaves
// the old file as it was, and a decode that succeeds shows one whole image,
// the old or the new, never a mix. Both targets; under Wine with the DLL's
// own readers and replacement.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "HostSequence.h"
#include "ModuleUnderTest.h"
#include "SaveFixtures.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

using SaveSafety = ModuleTest;

constexpr int kRacingSaves = 150;
constexpr int kReaders = 3;
// Bounds a reader's work should saves become slow; no figure is asserted.
constexpr int kMostDecodesPerReader = 20000;

TEST_F(SaveSafety, DecodesRacingSavesSeeOneWholeImage) {
  const HostPath folder = MakeTestFolder(u"race");
  const HostPath target = InFolder(folder, u"image.ppm");
  // Same size and depth, different pixels: only the pixels tell them apart.
  const TestImage images[2] = {PatternImage(256, 96, 24, 1), PatternImage(256, 96, 24, 2)};
  HostDecoded whole[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(SaveImage(images[i], target), ResultOk);
    whole[i] = QueryAndDecode(target);
    ASSERT_EQ(whole[i].decodeResult, ResultOk);
  }
  ASSERT_NE(whole[0].pixels, whole[1].pixels);

  std::atomic<bool> saving{true};
  std::vector<std::int32_t> saveResults(kRacingSaves, -1);
  std::thread saver([&] {
    for (int i = 0; i < kRacingSaves; ++i) saveResults[static_cast<std::size_t>(i)] = SaveImage(images[i % 2], target);
    saving = false;
  });
  struct Seen {
    int first = 0, second = 0, torn = 0, refused = 0;
  };
  std::vector<Seen> seen(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r)
    readers.emplace_back([&, r] {
      Seen& mine = seen[static_cast<std::size_t>(r)];
      for (int n = 0; saving && n < kMostDecodesPerReader; ++n) {
        const HostDecoded decoded = QueryAndDecode(target);
        if (decoded.decodeResult != ResultOk)
          ++mine.refused;
        else if (decoded.pixels == whole[0].pixels)
          ++mine.first;
        else if (decoded.pixels == whole[1].pixels)
          ++mine.second;
        else
          ++mine.torn;
      }
    });
  saver.join();
  for (std::thread& reader : readers) reader.join();

  for (int i = 0; i < kRacingSaves; ++i) {
    SCOPED_TRACE("save " + std::to_string(i));
    EXPECT_EQ(saveResults[static_cast<std::size_t>(i)], ResultOk);
  }
  for (int r = 0; r < kReaders; ++r) {
    const Seen& mine = seen[static_cast<std::size_t>(r)];
    SCOPED_TRACE("reader " + std::to_string(r) + ": " + std::to_string(mine.first) + " old, " +
                 std::to_string(mine.second) + " new, " + std::to_string(mine.refused) + " not decoded");
    EXPECT_EQ(mine.torn, 0) << "decodes that returned 0 with a mix of the two images";
  }
  EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"image.ppm"}) << "a new file was left beside the target";
}

#if defined(_WIN32)

// Another program holds the target open without letting it be deleted, so
// it cannot be replaced: where it shares writing, the save rewrites the
// target in place; where it does not, the save fails and the file stays.
TEST_F(SaveSafety, ATargetAnotherProgramHoldsOpen) {
  const Bytes original = BytesOf("P5 1 1 255\n\x7F");
  const TestImage image = PatternImage(16, 4, 24, 3);
  struct Case {
    const char* name;
    DWORD sharing;
    std::int32_t result;
    bool rewritten;
  };
  const Case cases[] = {
      {"shared for reading and writing: rewritten in place", FILE_SHARE_READ | FILE_SHARE_WRITE, ResultOk, true},
      {"shared for reading only: refused, the file kept", FILE_SHARE_READ, ResultEncodeFailed, false},
  };
  const HostPath reference = TestPath(u"reference.ppm");
  ASSERT_EQ(SaveImage(image, reference), ResultOk);
  const Bytes saved = ReadFileBytes(reference);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HostPath folder = MakeTestFolder(u"held");
    const HostPath target = InFolder(folder, u"image.ppm");
    WriteFileBytes(target, original);
    HANDLE holder = CreateFileW(target.c_str(), GENERIC_READ, c.sharing, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    const std::int32_t result = SaveImage(image, target);
    CloseHandle(holder);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(ReadFileBytes(target), c.rewritten ? saved : original);
    EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"image.ppm"});
  }
}

// Run by the wine_file_size_limit test, which starts Wine under a file-size
// limit of 1 MiB (a Linux limit, inherited by the Wine process) with the
// signal it raises ignored: the DLL's writes fail midway.
TEST_F(SaveSafety, ASaveCutByAFileSizeLimit) {
  if (GetEnvironmentVariableW(L"PNM_FILE_SIZE_LIMITED", nullptr, 0) == 0)
    GTEST_SKIP() << "runs only under the wine_file_size_limit test";
  const Bytes original = BytesOf("P5 1 1 255\n\x7F");
  struct Case {
    const char* name;
    bool existing;
  };
  for (const Case& c : {Case{"over a file", true}, Case{"a new file", false}}) {
    SCOPED_TRACE(c.name);
    const HostPath folder = MakeTestFolder(u"limited");
    const HostPath target = InFolder(folder, u"image.ppm");
    if (c.existing) WriteFileBytes(target, original);
    EXPECT_EQ(SaveImage(PatternImage(1024, 512, 24, 4), target), ResultEncodeFailed);
    EXPECT_EQ(FolderEntries(folder), c.existing ? std::vector<std::string>{"image.ppm"} : std::vector<std::string>{});
    if (c.existing) {
      EXPECT_EQ(ReadFileBytes(target), original);
    }
  }
}

#endif

}  // namespace
