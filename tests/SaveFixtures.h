// Fixtures of the tests that save over files and look at what is left:
// folders of a test's own (their listing shows only that test's files,
// however many tests run at once in the working folder), small images and
// the save call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PlugInInterface.h"
#include "TestFiles.h"

// An empty folder TestPath(name), made anew.
HostPath MakeTestFolder(const std::u16string& name);

// `folder` joined with the file name `name`.
HostPath InFolder(const HostPath& folder, const std::u16string& name);

std::filesystem::path FileSystemPath(const HostPath& path);

// The names in the folder, sorted; "name" for a file, "name -> target" for
// a symbolic link.
std::vector<std::string> FolderEntries(const HostPath& folder);

// A 24-bit image whose bytes all depend on `seed`: two seeds differ in
// every row.
struct TestImage {
  FormatInfo info;
  Bytes pixels;
};
TestImage PatternImage(std::int32_t width, std::int32_t height, std::int32_t bitsPerPixel, unsigned seed);

// The image saved through the loaded module; its palette, for 1, 4 and 8
// bits, is a grey ramp.
std::int32_t SaveImage(const TestImage& image, const HostPath& path);

// Ends the test program when the guarded calls have not returned within
// `limit`: a call that waits for good fails instead of hanging the run.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit);
  ~Watchdog();

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;
};
