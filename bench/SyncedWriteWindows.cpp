/*
 * Writes the image through stdio and succeeds only if flush, commit and close do.
 */
#include <io.h>

#include <cstdio>

#include "SyncedWrite.h"

bool WriteAndSync(const std::filesystem::path& path, const Bytes& image) {
  std::FILE* stream = std::fopen(path.string().c_str(), "wb");
  if (stream == nullptr) return false;
  // _commit covers only what fflush has already handed over.
  bool done = std::fwrite(image.data(), 1, image.size(), stream) == image.size() && std::fflush(stream) == 0 &&
              _commit(_fileno(stream)) == 0;
  return std::fclose(stream) == 0 && done;
}
