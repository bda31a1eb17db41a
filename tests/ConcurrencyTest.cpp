// Many threads decoding and saving different files at once through the
// loaded module: each result must equal the same call made alone. The exports share no
// writable data, so under ThreadSanitizer (the native-tsan preset) this
// also shows there is no race to find, and under Wine it runs the DLL's
// exports on Windows threads.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "HostSequence.h"
#include "ModuleUnderTest.h"
#include "TestFiles.h"

namespace {

constexpr int kThreads = 12;
constexpr int kRounds = 3;

// Images large enough that the decodes overlap: every kind, plain and raw,
// 8- and 16-bit samples.
std::vector<Bytes> TestImages() {
  std::vector<Bytes> images;
  const auto raw = [](const std::string& header, std::size_t bytes) {
    Bytes file(header.begin(), header.end());
    for (std::size_t i = 0; i < bytes; ++i) file.push_back(static_cast<std::uint8_t>(i * 7 + i / 13));
    return file;
  };
  const auto plain = [](const std::string& header, std::size_t samples, unsigned modulus) {
    std::string text = header;
    for (std::size_t i = 0; i < samples; ++i) text += std::to_string(i * 31 % modulus) + (i % 17 == 0 ? "\n" : " ");
    return Bytes(text.begin(), text.end());
  };
  images.push_back(raw("P6 256 64 255\n", 256 * 64 * 3));
  images.push_back(raw("P5 200 50 65535\n", 200 * 50 * 2));
  images.push_back(raw("P5 301 40 255\n", 301 * 40));
  images.push_back(raw("P4 300 40\n", 38 * 40));
  images.push_back(raw("P6 64 16 1023\n", 64 * 16 * 6));
  images.push_back(plain("P3 40 30 255\n", 40 * 30 * 3, 256));
  images.push_back(plain("P2 50 20 1000\n", 50 * 20, 1001));
  images.push_back(plain("P1 64 32\n", 64 * 32, 2));
  return images;
}

bool SameDecode(const HostDecoded& a, const HostDecoded& b) {
  return a.queryResult == b.queryResult && a.decodeResult == b.decodeResult && a.info.width == b.info.width &&
         a.info.height == b.info.height && a.info.bitsPerPixel == b.info.bitsPerPixel && a.pixels == b.pixels &&
         a.palette == b.palette;
}

// Saves a decoded image again and returns the file's bytes, or the result
// code's name when the save failed.
Bytes SaveDecoded(const HostDecoded& image, const HostPath& path) {
  const std::int32_t result =
      Module().encodeFormat(path.c_str(), &image.info, image.pixels.data(), image.palette.data());
  if (result != ResultOk) return BytesOf("save failed");
  return ReadFileBytes(path);
}

using Concurrency = ModuleTest;

TEST_F(Concurrency, ParallelDecodesAndSavesEqualTheSameCallsAlone) {
  const std::vector<Bytes> images = TestImages();
  std::vector<HostPath> paths;
  std::vector<HostDecoded> alone;
  std::vector<Bytes> savedAlone;
  for (std::size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE("image " + std::to_string(i) + " alone");
    paths.push_back(WriteTestFile(u"image" + std::u16string(1, char16_t(u'a' + i)) + u".pnm", images[i]));
    alone.push_back(QueryAndDecode(paths.back()));
    EXPECT_EQ(alone.back().decodeResult, ResultOk);
    savedAlone.push_back(SaveDecoded(alone.back(), TestPath(u"saved-alone.pnm")));
    EXPECT_GT(savedAlone.back().size(), 20u) << "saved";
  }
  // Each thread saves to files of its own, named here on the test's thread.
  std::vector<std::vector<HostPath>> savePaths(kThreads);
  for (int t = 0; t < kThreads; ++t)
    for (std::size_t i = 0; i < images.size(); ++i)
      savePaths[static_cast<std::size_t>(t)].push_back(TestPath(u"saved-" + std::u16string(1, char16_t(u'a' + t)) +
                                                                std::u16string(1, char16_t(u'a' + i)) + u".pnm"));

  // Results are compared on this thread after the join: each worker only
  // records which of its calls differed.
  std::vector<std::vector<std::string>> mismatches(kThreads);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round)
        for (std::size_t k = 0; k < paths.size(); ++k) {
          const std::size_t i = (k + static_cast<std::size_t>(t)) % paths.size();  // threads start on different files
          const std::string call = "image " + std::to_string(i) + ", round " + std::to_string(round);
          if (!SameDecode(QueryAndDecode(paths[i]), alone[i]))
            mismatches[static_cast<std::size_t>(t)].push_back(call + ": decode");
          if (SaveDecoded(alone[i], savePaths[static_cast<std::size_t>(t)][i]) != savedAlone[i])
            mismatches[static_cast<std::size_t>(t)].push_back(call + ": save");
        }
    });
  for (std::thread& worker : workers) worker.join();
  for (int t = 0; t < kThreads; ++t)
    for (const std::string& mismatch : mismatches[static_cast<std::size_t>(t)])
      ADD_FAILURE() << "thread " << t << ": " << mismatch << " differs from the same call alone";
}

}  // namespace
