// The fuzz targets as plain programs, for the test run: every input named
// (a file, or each file in a folder) goes once through the target's
// LLVMFuzzerTestOneInput, as libFuzzer runs the files it is given. A broken
// property aborts here as it does there; the last input named is the one.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// The files at `place`, in name order so that every run goes alike.
std::vector<std::filesystem::path> InputsAt(const std::filesystem::path& place) {
  if (!std::filesystem::is_directory(place)) return {place};
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(place))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

bool ReadInput(const std::filesystem::path& file, std::vector<std::uint8_t>& bytes) {
  std::FILE* in = std::fopen(file.string().c_str(), "rb");
  if (in == nullptr) return false;
  bytes.clear();
  std::uint8_t chunk[65536];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
  const bool failed = std::ferror(in) != 0;
  return std::fclose(in) == 0 && !failed;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string first = argc > 1 ? argv[1] : "";
  if (argc < 2 || first == "--help" || first == "-h") {
    std::fprintf(argc < 2 ? stderr : stdout,
                 "usage: %s INPUT_FILE_OR_FOLDER...   runs each input once; fails on the first that breaks\n", argv[0]);
    return argc < 2 ? 2 : 0;
  }
  std::size_t replayed = 0;
  std::vector<std::uint8_t> bytes;
  for (int i = 1; i < argc; ++i) {
    for (const std::filesystem::path& file : InputsAt(argv[i])) {
      if (!ReadInput(file, bytes)) {
        std::fprintf(stderr, "cannot read the input %s\n", file.string().c_str());
        return 1;
      }
      std::printf("input %s\n", file.string().c_str());
      std::fflush(stdout);
      // libFuzzer never passes a null pointer, even for an empty input.
      const std::uint8_t none = 0;
      LLVMFuzzerTestOneInput(bytes.empty() ? &none : bytes.data(), bytes.size());
      ++replayed;
    }
  }
  // A folder that went missing must not pass as a clean replay.
  if (replayed == 0) {
    std::fprintf(stderr, "no inputs found\n");
    return 1;
  }
  std::printf("%zu inputs replayed, none broke a property\n", replayed);
  return 0;
}
