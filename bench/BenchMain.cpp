// The benchmark: generates its PNM files, checks every contender's output,
// then times our module against the rival libraries and against the bare
// cost of reading or writing the file, and prints MB/s of file size.
//
//   pnm_bench [--module PATH] [--dir FOLDER] [--rounds N] [--only TEXT] [--keep-files]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "BenchImages.h"
#include "Harness.h"
#include "OurModule.h"
#include "Peers.h"
#include "Text.h"

namespace {

struct Options {
  std::u16string modulePath;
  std::filesystem::path folder;
  int rounds = 7;
  std::string only;  // run only the cases whose label contains this
  bool keepFiles = false;
};

struct FileShape {
  ImageKind kind;
  bool plain;
  std::int32_t size;
  std::uint32_t maxValue;
};

struct WriteShape {
  std::string label;
  std::int32_t size;
  std::int32_t bitsPerPixel;
  bool indexOneIsWhite;
};

constexpr int kBatchFiles = 2000;
constexpr std::int32_t kBatchSize = 64;
const char* const kOurName = "QEL_PNM";

void PrintUsage() {
  std::fprintf(stderr,
               "usage: pnm_bench [--module PATH] [--dir FOLDER] [--rounds N] [--only TEXT] [--keep-files]\n"
               "  --module  the module to measure (default: QEL_PNM beside this program)\n"
               "  --dir     where the generated files go (default: a folder in the temporary directory)\n"
               "  --rounds  timed runs of every contender per case; the median is reported (default 7)\n"
               "  --only    run only the cases whose label contains TEXT (\"P6\", \"batch\", \"encode\")\n");
}

bool ParseOptions(int argc, char** argv, Options& options) {
  options.modulePath = PathBesideExecutable(NativeModuleFileName());
  options.folder = std::filesystem::temp_directory_path() / "pnm-bench";
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool hasValue = i + 1 < argc;
    if (argument == "--module" && hasValue) {
      options.modulePath = Utf8ToUtf16(argv[++i]);
    } else if (argument == "--dir" && hasValue) {
      options.folder = argv[++i];
    } else if (argument == "--rounds" && hasValue) {
      options.rounds = std::atoi(argv[++i]);
    } else if (argument == "--only" && hasValue) {
      options.only = argv[++i];
    } else if (argument == "--keep-files") {
      options.keepFiles = true;
    } else {
      return false;
    }
  }
  return options.rounds > 0;
}

std::u16string HostPathOf(const std::filesystem::path& path) { return Utf8ToUtf16(path.string()); }

const char* ExtensionOf(ImageKind kind) {
  switch (kind) {
    case ImageKind::Bitmap: return ".pbm";
    case ImageKind::Graymap: return ".pgm";
    case ImageKind::Pixmap: return ".ppm";
  }
  return ".pnm";
}

// Writes the file and reads it back once, so that it is in the page cache.
bool WriteBenchFile(BenchFile& file) {
  const Bytes bytes = EncodePnmFile(file.image);
  file.fileSize = bytes.size();
  return WriteWholeFile(file.path, bytes) && ReadWholeFile(file.path).size() == bytes.size();
}

BenchFile MakeBenchFile(const std::filesystem::path& folder, const std::string& stem, const FileShape& shape,
                        std::uint64_t seed) {
  BenchFile file;
  file.image = MakeSourceImage(shape.kind, shape.plain, shape.size, shape.size, shape.maxValue, seed);
  file.label = SizeLabel(file.image);
  file.path = folder / (stem + ExtensionOf(shape.kind));
  return file;
}

// ---- Contenders for reading ------------------------------------------------

Contender ReadFloor(const std::vector<const BenchFile*>& files) {
  Contender contender;
  contender.name = "read-only floor";
  contender.role = Role::Floor;
  std::uint64_t largest = 0;
  for (const BenchFile* file : files) largest = std::max(largest, file->fileSize);
  auto buffer = std::make_shared<Bytes>(largest);
  auto readAll = [files, buffer]() {
    std::uint64_t total = 0;
    for (const BenchFile* file : files) {
      std::FILE* stream = std::fopen(file->path.c_str(), "rb");
      if (stream == nullptr) continue;
      total += std::fread(buffer->data(), 1, file->fileSize, stream);
      std::fclose(stream);
    }
    return total;
  };
  std::uint64_t want = 0;
  for (const BenchFile* file : files) want += file->fileSize;
  const std::uint64_t have = readAll();
  contender.timed = have == want;
  contender.note = contender.timed ? "fopen + one fread + fclose"
                                   : "FAILED: have " + std::to_string(have) + " bytes, want " + std::to_string(want);
  contender.run = [readAll]() { readAll(); };
  return contender;
}

Contender OurReader(const OurModule& module, const std::vector<const BenchFile*>& files) {
  const std::string missing = MissingDecodeExports(module);
  if (!missing.empty()) return SkippedContender(kOurName, Role::Ours, missing);
  // One set of host buffers, sized for the largest file and allocated
  // before the clock starts; the timed part is the query and the decode.
  auto buffers = std::make_shared<HostBuffers>();
  auto paths = std::make_shared<std::vector<std::u16string>>();
  for (const BenchFile* file : files) {
    HostBuffers sized;
    const std::string failure = QueryAndAllocate(module, HostPathOf(file->path), sized);
    if (!failure.empty()) return SkippedContender(kOurName, Role::Ours, "FAILED: " + failure);
    if (sized.pixels.size() > buffers->pixels.size()) buffers->pixels.resize(sized.pixels.size());
    if (sized.palette.size() > buffers->palette.size()) buffers->palette.resize(sized.palette.size());
    paths->push_back(HostPathOf(file->path));
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::int32_t result = QueryAndDecode(module, (*paths)[i], *buffers);
    std::string failure = result == 0 ? CompareDecoded(files[i]->image, DecodedFromHost(*buffers),
                                                       SampleMapping::ReducedToEightBits)
                                      : "Dll_DecodeFormat returned " + std::to_string(result);
    if (failure.empty()) failure = CompareHostPalette(files[i]->image, *buffers);
    if (!failure.empty()) return SkippedContender(kOurName, Role::Ours, "FAILED: " + failure);
  }
  Contender contender;
  contender.name = kOurName;
  contender.role = Role::Ours;
  contender.timed = true;
  contender.note = "checked";
  contender.run = [&module, buffers, paths]() {
    for (const std::u16string& path : *paths) QueryAndDecode(module, path, *buffers);
  };
  return contender;
}

Contender PeerReader(const PeerDecoder& peer, const std::vector<const BenchFile*>& files) {
  std::string note = "checked";
  for (const BenchFile* file : files) {
    const std::string cannot = peer.cannotRead(file->image);
    if (!cannot.empty()) return SkippedContender(peer.name, Role::Peer, cannot);
    DecodedImage decoded;
    if (!peer.decode(file->path, &decoded))
      return SkippedContender(peer.name, Role::Peer, "FAILED: the library refused the file");
    std::string why;
    const SampleMapping mapping = peer.mapping(file->image, why);
    if (mapping == SampleMapping::Incomparable) {
      note = why;
      continue;
    }
    const std::string failure = CompareDecoded(file->image, decoded, mapping);
    if (!failure.empty()) return SkippedContender(peer.name, Role::Peer, "FAILED: " + failure);
  }
  Contender contender;
  contender.name = peer.name;
  contender.role = Role::Peer;
  contender.timed = true;
  contender.note = note;
  auto decode = peer.decode;
  contender.run = [decode, files]() {
    for (const BenchFile* file : files) decode(file->path, nullptr);
  };
  return contender;
}

BenchCase ReadCase(const std::string& label, const std::vector<const BenchFile*>& files, const OurModule& module,
                   const Peers& peers) {
  BenchCase benchCase;
  benchCase.label = label;
  for (const BenchFile* file : files) benchCase.bytes += file->fileSize;
  benchCase.contenders.push_back(ReadFloor(files));
  benchCase.contenders.push_back(OurReader(module, files));
  for (const PeerDecoder& peer : peers.decoders) benchCase.contenders.push_back(PeerReader(peer, files));
  return benchCase;
}

// ---- Contenders for writing ------------------------------------------------

std::string CheckWritten(const std::filesystem::path& path, const HostImage& host, const Bytes& expectedRaster) {
  const std::string failure = CompareWrittenFile(ReadWholeFile(path), host, expectedRaster);
  return failure.empty() ? std::string() : "FAILED: " + failure;
}

Contender WriteFloor(const HostImage& host, const std::filesystem::path& path) {
  auto image = std::make_shared<Bytes>(ExpectedFileImage(host));
  auto writeAll = [image, path]() {
    std::FILE* stream = std::fopen(path.c_str(), "wb");
    if (stream == nullptr) return false;
    const bool complete = std::fwrite(image->data(), 1, image->size(), stream) == image->size();
    return std::fclose(stream) == 0 && complete;
  };
  Contender contender;
  contender.name = "write-only floor";
  contender.role = Role::Floor;
  contender.timed = writeAll();
  contender.note = contender.timed ? "fopen + one fwrite + fclose" : "FAILED: the file cannot be written";
  contender.run = [writeAll]() { writeAll(); };
  return contender;
}

Contender OurWriter(const OurModule& module, const HostImage& host, const std::filesystem::path& path,
                    const Bytes& expectedRaster) {
  const std::string missing = MissingEncodeExport(module);
  if (!missing.empty()) return SkippedContender(kOurName, Role::Ours, missing);
  const std::u16string hostPath = HostPathOf(path);
  const std::int32_t result = EncodeWithModule(module, hostPath, host);
  const std::string failure = result == 0 ? CheckWritten(path, host, expectedRaster)
                                          : "FAILED: Dll_EncodeFormat returned " + std::to_string(result);
  if (!failure.empty()) return SkippedContender(kOurName, Role::Ours, failure);
  Contender contender;
  contender.name = kOurName;
  contender.role = Role::Ours;
  contender.timed = true;
  contender.note = "checked";
  contender.run = [&module, &host, hostPath]() { EncodeWithModule(module, hostPath, host); };
  return contender;
}

Contender PeerWriter(const PeerEncoder& peer, const HostImage& host, const std::filesystem::path& path,
                     const Bytes& expectedRaster) {
  const std::string cannot = peer.cannotWrite(host);
  if (!cannot.empty()) return SkippedContender(peer.name, Role::Peer, cannot);
  const std::string failure =
      peer.encode(host, path) ? CheckWritten(path, host, expectedRaster) : "FAILED: the library reported an error";
  if (!failure.empty()) return SkippedContender(peer.name, Role::Peer, failure);
  Contender contender;
  contender.name = peer.name;
  contender.role = Role::Peer;
  contender.timed = true;
  contender.note = "checked";
  auto encode = peer.encode;
  contender.run = [encode, &host, path]() { encode(host, path); };
  return contender;
}

std::filesystem::path OutputPath(const std::filesystem::path& folder, const std::string& contender, int bitsPerPixel) {
  std::string stem = "written-" + std::to_string(bitsPerPixel) + "-";
  for (const char c : contender) stem += (c == ' ' ? '-' : c);
  return folder / (stem + (bitsPerPixel == 1 ? ".pbm" : ".ppm"));
}

// ---- The cases ---------------------------------------------------------------

bool Selected(const Options& options, const std::string& label) {
  return options.only.empty() || label.find(options.only) != std::string::npos;
}

void RemoveQuietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

void Finish(BenchCase& benchCase, const Options& options, std::vector<BenchCase>& results) {
  TimeInterleaved(benchCase, options.rounds);
  PrintCase(benchCase);
  for (Contender& contender : benchCase.contenders) contender.run = nullptr;  // frees the captured buffers
  results.push_back(std::move(benchCase));
}

void RunReadCases(const Options& options, const OurModule& module, const Peers& peers, std::vector<BenchCase>& results) {
  const FileShape shapes[] = {
      {ImageKind::Pixmap, false, 4096, 255},  {ImageKind::Graymap, false, 4096, 255},
      {ImageKind::Bitmap, false, 8192, 1},    {ImageKind::Pixmap, true, 2048, 255},
      {ImageKind::Graymap, true, 2048, 255},  {ImageKind::Pixmap, false, 2048, 65535},
      {ImageKind::Graymap, false, 2048, 1000},
  };
  std::uint64_t seed = 1;
  for (const FileShape& shape : shapes) {
    BenchFile file = MakeBenchFile(options.folder, "read-" + std::to_string(seed), shape, seed);
    ++seed;
    if (!Selected(options, file.label)) continue;
    if (!WriteBenchFile(file)) {
      std::fprintf(stderr, "error: cannot write %s\n", file.path.string().c_str());
      continue;
    }
    BenchCase benchCase = ReadCase(file.label, {&file}, module, peers);
    Finish(benchCase, options, results);
    if (!options.keepFiles) RemoveQuietly(file.path);
  }
}

void RunBatchCase(const Options& options, const OurModule& module, const Peers& peers, std::vector<BenchCase>& results) {
  const std::string label = "batch of " + std::to_string(kBatchFiles) + " P6 " + std::to_string(kBatchSize) + "x" +
                            std::to_string(kBatchSize) + " maxval 255";
  if (!Selected(options, label)) return;
  const std::filesystem::path folder = options.folder / "batch";
  std::filesystem::create_directories(folder);
  std::vector<BenchFile> files;
  files.reserve(kBatchFiles);
  for (int i = 0; i < kBatchFiles; ++i) {
    char stem[32];
    std::snprintf(stem, sizeof stem, "small-%04d", i);
    files.push_back(MakeBenchFile(folder, stem, {ImageKind::Pixmap, false, kBatchSize, 255},
                                  1000 + static_cast<std::uint64_t>(i)));
    if (!WriteBenchFile(files.back())) {
      std::fprintf(stderr, "error: cannot write %s\n", files.back().path.string().c_str());
      return;
    }
  }
  std::vector<const BenchFile*> pointers;
  for (const BenchFile& file : files) pointers.push_back(&file);
  BenchCase benchCase = ReadCase(label, pointers, module, peers);
  Finish(benchCase, options, results);
  if (!options.keepFiles) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
}

void RunWriteCases(const Options& options, const OurModule& module, const Peers& peers, std::vector<BenchCase>& results) {
  const WriteShape shapes[] = {
      {"encode 24-bit 4096x4096 to P6", 4096, 24, false},
      {"encode 8-bit indexed 4096x4096 to P6", 4096, 8, false},
      {"encode 1-bit 8192x8192 to P4, palette black, white", 8192, 1, true},
      {"encode 1-bit 8192x8192 to P4, palette white, black", 8192, 1, false},
  };
  std::uint64_t seed = 100;
  for (const WriteShape& shape : shapes) {
    ++seed;
    if (!Selected(options, shape.label)) continue;
    const HostImage host = MakeHostImage(shape.size, shape.size, shape.bitsPerPixel, shape.indexOneIsWhite, seed);
    const Bytes expectedRaster = ExpectedRaster(host);
    BenchCase benchCase;
    benchCase.label = shape.label;
    benchCase.bytes = ExpectedFileImage(host).size();
    std::vector<std::filesystem::path> written;
    written.push_back(OutputPath(options.folder, "floor", shape.bitsPerPixel));
    benchCase.contenders.push_back(WriteFloor(host, written.back()));
    written.push_back(OutputPath(options.folder, kOurName, shape.bitsPerPixel));
    benchCase.contenders.push_back(OurWriter(module, host, written.back(), expectedRaster));
    for (const PeerEncoder& peer : peers.encoders) {
      written.push_back(OutputPath(options.folder, peer.name, shape.bitsPerPixel));
      benchCase.contenders.push_back(PeerWriter(peer, host, written.back(), expectedRaster));
    }
    Finish(benchCase, options, results);
    if (!options.keepFiles)
      for (const std::filesystem::path& path : written) RemoveQuietly(path);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    PrintUsage();
    return 2;
  }
  std::error_code error;
  std::filesystem::create_directories(options.folder, error);
  if (error) {
    std::fprintf(stderr, "error: cannot create %s: %s\n", options.folder.string().c_str(), error.message().c_str());
    return 1;
  }
  const OurModule module = LoadOurModule(options.modulePath);
  Peers peers;
  AddNetpbm(peers, argv[0]);
  AddStbImage(peers);
  AddLibvips(peers, argv[0]);
  AddOpenCv(peers);

  std::printf("module: %s%s\n", Utf16ToUtf8(options.modulePath).c_str(),
              module.handle == nullptr ? (" (does not load: " + module.loadError + ")").c_str() : "");
  for (const std::string& note : peers.notes) std::printf("note: %s\n", note.c_str());
  std::printf("files: %s; %d timed rounds per contender, interleaved; MB = 10^6 bytes of file\n",
              options.folder.string().c_str(), options.rounds);

  std::vector<BenchCase> results;
  RunReadCases(options, module, peers, results);
  RunBatchCase(options, module, peers, results);
  RunWriteCases(options, module, peers, results);
  PrintSummary(results);
  return 0;
}
