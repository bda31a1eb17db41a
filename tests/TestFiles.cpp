/*
 * Builds a file name from the running test's name, then writes, reads back or probes the file
 * through stdio handles that the platform helpers open. Reading and probing report a file that
 * does not open through their result, while writing fails the test.
 */
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "Platform.h"
#include "HostText.h"

HostPath TestPath(const std::u16string& name) {
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  std::string prefix = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "test";
  for (char& c : prefix)
    if (c == '/') c = '_';  // parametrised names
  return HostPathOfUtf8(prefix + "-") + HostPathOf(name);
}

void WriteFileBytes(const HostPath& path, const Bytes& bytes) {
  std::FILE* file = OpenFileForWriting(path.c_str());
  // ASSERT_NE returns from this function only, so after a failure WriteTestFile still hands back
  // the path and the calling test runs on.
  ASSERT_NE(file, nullptr) << "cannot create a test file";
  // An empty vector's data() may be null, which fwrite must not be given.
  if (!bytes.empty()) {
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
  }
  ASSERT_EQ(std::fclose(file), 0);
}

HostPath WriteTestFile(const std::u16string& name, const Bytes& bytes) {
  HostPath path = TestPath(name);
  WriteFileBytes(path, bytes);
  return path;
}

Bytes ReadFileBytes(const HostPath& path) {
  Bytes bytes;
  std::FILE* file = OpenFileForReading(path.c_str());
  if (file == nullptr) return bytes;
  std::uint8_t chunk[65536];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
  std::fclose(file);
  return bytes;
}

bool FileExists(const HostPath& path) {
  std::FILE* file = OpenFileForReading(path.c_str());
  if (file != nullptr) std::fclose(file);
  return file != nullptr;
}
