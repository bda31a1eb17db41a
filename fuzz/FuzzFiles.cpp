#include "FuzzFiles.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "Platform.h"
#include "HostText.h"

namespace {

// Never destroyed: the exit handler that reads it runs after static
// destructors of objects made before it was registered.
std::vector<std::string>& PathsToRemove() {
  static auto* paths = new std::vector<std::string>;
  return *paths;
}

void RemoveTempFiles() {
  for (const std::string& path : PathsToRemove()) std::remove(path.c_str());
}

}  // namespace

HostPath ProcessTempPath(const char* role) {
  const std::string name =
      (std::filesystem::temp_directory_path() / ("qel-pnm-fuzz-" + std::to_string(getpid()) + "-" + role + ".pnm"))
          .string();
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(RemoveTempFiles); });
  PathsToRemove().push_back(name);
  return HostPathOfUtf8(name);
}

void WriteWholeFile(const HostPath& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* file = OpenFileForWriting(path.c_str());
  if (file == nullptr) FuzzFailure("cannot create the temporary input file");
  if (size != 0 && std::fwrite(data, 1, size, file) != size) FuzzFailure("cannot write the temporary input file");
  if (std::fclose(file) != 0) FuzzFailure("cannot close the temporary input file");
}

void FuzzFailure(const char* what) {
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}

// libFuzzer's main takes its flags with one dash and starts an unlimited
// run on anything else, "--help" included: print how to run a target instead.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    const std::string argument = (*argv)[i];
    if (argument != "--help" && argument != "-h") continue;
    std::printf(
        "usage: %s [-FLAG=VALUE...] CORPUS_FOLDER...   fuzz, adding new inputs to the folders\n"
        "       %s [-FLAG=VALUE...] INPUT_FILE...      run each input once (replay a crash)\n"
        "libFuzzer's flags: -help=1. scripts/fuzz.sh SECONDS [TARGET...] runs the targets as the tests do.\n",
        (*argv)[0], (*argv)[0]);
    std::exit(0);
  }
  return 0;
}
