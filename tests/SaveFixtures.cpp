/*
 * Gives save tests their folders, repeatable images and the call into the loaded module. A test
 * can name a target with InFolder, save a PatternImage there through SaveImage and compare
 * FolderEntries with the names it expects. A Watchdog alive around such calls bounds how long they
 * may block.
 */
#include "SaveFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "HostSequence.h"
#include "ModuleUnderTest.h"

std::filesystem::path FileSystemPath(const HostPath& path) { return std::filesystem::path(path); }

HostPath MakeTestFolder(const std::u16string& name) {
  const HostPath folder = TestPath(name);
  std::error_code error;
  std::filesystem::remove_all(FileSystemPath(folder), error);
  std::filesystem::create_directory(FileSystemPath(folder), error);
  EXPECT_FALSE(error) << "cannot make the test folder: " << error.message();
  return folder;
}

HostPath InFolder(const HostPath& folder, const std::u16string& name) {
  HostPath path = folder;
  path += Utf16Char('/');
  path += HostPathOf(name);
  return path;
}

std::vector<std::string> FolderEntries(const HostPath& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(FileSystemPath(folder), error)) {
    std::string name = entry.path().filename().string();
    if (entry.is_symlink()) name += " -> " + std::filesystem::read_symlink(entry.path()).string();
    names.push_back(name);
  }
  EXPECT_FALSE(error) << "cannot list the test folder: " << error.message();
  // Directory iteration has no specified order; sorting lets callers compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

// The seed is folded in by exclusive or: byte 0 is 0x5B for seed 1 and 0xB6 for seed 2. Seeds
// equal modulo 256 give the same pixels.
TestImage PatternImage(std::int32_t width, std::int32_t height, std::int32_t bitsPerPixel, unsigned seed) {
  TestImage image{};
  image.info = HostRecord(width, height, bitsPerPixel);
  const std::size_t bytes =
      std::size_t{rowStride(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(bitsPerPixel))} *
      static_cast<std::size_t>(height);
  image.pixels.resize(bytes == 0 ? 1 : bytes);
  for (std::size_t i = 0; i < image.pixels.size(); ++i)
    image.pixels[i] = static_cast<std::uint8_t>((i * 7 + i / 251) ^ (seed * 0x5Bu));
  return image;
}

std::int32_t SaveImage(const TestImage& image, const HostPath& path) {
  Bytes grey;
  // Entry i is the value i three times, so channel order does not matter.
  for (unsigned i = 0; i < 256; ++i) grey.insert(grey.end(), 3, static_cast<std::uint8_t>(i));
  return Module().encodeFormat(path.c_str(), &image.info, image.pixels.data(), grey.data());
}

// thread_ is declared last, so the mutex, condition and flag exist before the thread starts using
// them.
Watchdog::Watchdog(std::chrono::seconds limit)
    : thread_([this, limit] {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
          std::fprintf(stderr, "a guarded call has not returned in %lld s: it waits for good\n",
                       static_cast<long long>(limit.count()));
          // Skips destructors and exit handlers, which could themselves wait on the stuck call.
          std::_Exit(1);
        }
      }) {}

Watchdog::~Watchdog() {
  {
    // Setting the flag under the mutex keeps the notification from falling between the waiter's
    // check and its sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
  }
  done_.notify_one();
  thread_.join();
}
