/*
 * Syncs the written file, then the folder that holds its name; one failed step makes the result
 * false.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "SyncedWrite.h"

bool WriteAndSync(const std::filesystem::path& path, const Bytes& image) {
  std::FILE* stream = std::fopen(path.c_str(), "wb");
  if (stream == nullptr) return false;
  bool done = std::fwrite(image.data(), 1, image.size(), stream) == image.size() && std::fflush(stream) == 0 &&
              fsync(fileno(stream)) == 0;
  // fclose stands left of && so that a failed write still closes the stream.
  done = std::fclose(stream) == 0 && done;
  const int folder = open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;
  done = fsync(folder) == 0 && done;
  close(folder);
  return done;
}
