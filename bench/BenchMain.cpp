// The benchmark: generates its PNM files, checks every contender's output,
// then times our module against the rival libraries and against the bare
// cost of reading or writing the file, and prints MB/s of file size; and
// the fill rows, tiny files that claim a large image, in GB/s of buffer.
// The same program is built natively and for Windows (run under Wine),
// where the rivals that are Linux libraries are absent.
//
// Every case runs once per memory state and cache state (HostMemory.h),
// the floors and our module with its host buffer at each placement; every
// ratio is set against the fastest floor.
//
//   pnm_bench [--module PATH] [--dir FOLDER] [--rounds N] [--only TEXT] [--memory MODE] [--cache STATE]
//             [--keep-files]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "BenchImages.h"
#include "Harness.h"
#include "HostMemory.h"
#include "OurModule.h"
#include "Peers.h"
#include "PlainBitmapBench.h"
#include "SyncedWrite.h"
#include "PlainTextCases.h"
#include "HostText.h"
#include "Platform.h"

namespace {

struct Options {
  std::u16string modulePath;
  std::filesystem::path folder;
  int rounds = 7;
  std::vector<std::string> only;  // run only the cases whose label contains one of these
  std::vector<MemoryMode> memoryModes{MemoryMode::Fresh, MemoryMode::Warm};
  std::vector<CacheState> cacheStates{CacheState::Cold, CacheState::Warm};
  bool keepFiles = false;
};

// The height of the tall narrow images: the save fuzzer's slowest input.
constexpr std::int32_t kTallHeight = 815101;

struct FileShape {
  ImageKind kind;
  bool plain;
  std::int32_t size;  // the width, and the height unless one is given
  std::uint32_t maxValue;
  std::int32_t height = 0;
  bool spacedBits = false;  // plain bitmaps
};

struct WriteShape {
  std::string label;
  std::int32_t size;  // the width, and the height unless one is given
  std::int32_t bitsPerPixel;
  bool indexOneIsWhite;
  std::int32_t height = 0;
};

// A file that ends right after its first sample but claims a large image:
// the decoder fills the rest of the buffer as the truncation rules say.
struct FillShape {
  ImageKind kind;
  bool plain;
  std::int32_t bitsPerPixel;
  std::string file;
  std::uint8_t fill;  // every byte of the buffer afterwards...
  Bytes topRowStart;  // ...but the first bytes of the top row (the buffer's last)
};

constexpr int kBatchFiles = 2000;
constexpr std::int32_t kBatchSize = 64;
// 64 MiB of 8-bit buffer: big enough for memory speed, small enough that
// a decode that fills a pixel at a time still takes well under a second.
constexpr std::int32_t kFillSize = 8192;
const char* const kOurName = "QEL_PNM";
// What our query reads of a file for its header, and the protocol's floor too.
constexpr std::size_t kHeaderReadBytes = 4096;

void PrintUsage(std::FILE* to) {
  std::fprintf(to,
               "usage: pnm_bench [--module PATH] [--dir FOLDER] [--rounds N] [--only TEXT] [--memory MODE]\n"
               "                 [--cache STATE] [--keep-files]\n"
               "  --module      the module to measure (default: QEL_PNM beside this program)\n"
               "  --dir         where the generated files go (default: a folder in the temporary directory)\n"
               "  --rounds      timed runs of every contender per case; the median is reported with the\n"
               "                slowest and the fastest (default 7)\n"
               "  --only        run only the cases whose label contains TEXT (\"P6 4096x4096\" is one case;\n"
               "                \"P6\", \"batch\", \"encode\", \"fill\" are several); given again, those of either;\n"
               "                none matching is an error\n"
               "  --memory      fresh: every contender decodes into new memory each time (ours and the\n"
               "                floor's buffer allocated inside the timed call); warm: into reused memory;\n"
               "                both (default): one table of each\n"
               "  --cache       cold: the processor's caches flushed before every timed call (a buffer three\n"
               "                times the last-level cache touched, untimed); warm: as the last call left\n"
               "                them; both (default): one table of each\n"
               "  --keep-files  leave the generated files in the folder\n");
}

enum class Parsed { Run, Help, Wrong };

Parsed ParseOptions(int argc, char** argv, Options& options) {
  options.modulePath = PathBesideExecutable(NativeModuleFileName());
  options.folder = std::filesystem::temp_directory_path() / "pnm-bench";
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool hasValue = i + 1 < argc;
    if (argument == "--help" || argument == "-h") {
      return Parsed::Help;
    } else if (argument == "--module" && hasValue) {
      options.modulePath = Utf8ToUtf16(argv[++i]);
    } else if (argument == "--dir" && hasValue) {
      options.folder = argv[++i];
    } else if (argument == "--rounds" && hasValue) {
      options.rounds = std::atoi(argv[++i]);
    } else if (argument == "--only" && hasValue) {
      options.only.push_back(argv[++i]);
    } else if (argument == "--memory" && hasValue) {
      const std::string mode = argv[++i];
      if (mode == "fresh") {
        options.memoryModes = {MemoryMode::Fresh};
      } else if (mode == "warm") {
        options.memoryModes = {MemoryMode::Warm};
      } else if (mode != "both") {
        return Parsed::Wrong;
      }
    } else if (argument == "--cache" && hasValue) {
      const std::string state = argv[++i];
      if (state == "cold") {
        options.cacheStates = {CacheState::Cold};
      } else if (state == "warm") {
        options.cacheStates = {CacheState::Warm};
      } else if (state != "both") {
        return Parsed::Wrong;
      }
    } else if (argument == "--keep-files") {
      options.keepFiles = true;
    } else {
      return Parsed::Wrong;
    }
  }
  return options.rounds > 0 ? Parsed::Run : Parsed::Wrong;
}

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
  const std::int32_t height = shape.height != 0 ? shape.height : shape.size;
  file.image = MakeSourceImage(shape.kind, shape.plain, shape.size, height, shape.maxValue, seed);
  file.image.spacedBits = shape.spacedBits;
  file.label = SizeLabel(file.image) + DigitLayoutLabel(file.image);
  file.path = folder / (stem + ExtensionOf(shape.kind));
  return file;
}

// ---- Contenders for reading ------------------------------------------------

// A fresh block replaces `block` when the mode asks for one (the old one
// freed first, as a host closes an image before it opens the next); in
// warm memory the block is kept. False when the allocation failed.
bool RenewForMode(MemoryMode mode, HostBlock& block, std::size_t size, Placement placement) {
  if (mode == MemoryMode::Warm && block.data != nullptr && block.size >= size) return true;
  block = HostBlock();
  block = AllocateHostBlock(size, placement);
  return block.data != nullptr;
}

// The floors are measured at every placement of the host's buffer, since
// the kernel's copy is slower at some of them (into a row 16 bytes past a
// page, slower than into one 64 bytes past); the fastest is the floor.
Contender ReadFloor(const std::vector<const BenchFile*>& files, MemoryMode mode, Placement placement) {
  Contender contender;
  contender.name = "floor " + NameOf(placement);
  contender.role = Role::Floor;
  auto block = std::make_shared<HostBlock>();
  auto paths = std::make_shared<std::vector<std::string>>();
  for (const BenchFile* file : files) paths->push_back(file->path.string());
  auto readAll = [files, block, paths, mode, placement]() {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::uint64_t size = files[i]->fileSize;
      if (!RenewForMode(mode, *block, size, placement)) continue;
      std::FILE* stream = std::fopen((*paths)[i].c_str(), "rb");
      if (stream == nullptr) continue;
      // Unbuffered, as the module reads: the bytes go straight into the buffer.
      std::setvbuf(stream, nullptr, _IONBF, 0);
      total += std::fread(block->data, 1, size, stream);
      std::fclose(stream);
    }
    return total;
  };
  std::uint64_t want = 0;
  for (const BenchFile* file : files) want += file->fileSize;
  const std::uint64_t have = readAll();
  contender.timed = have == want;
  contender.note = contender.timed ? std::string("fopen + one unbuffered fread + fclose") +
                                         (mode == MemoryMode::Fresh ? ", into a new buffer" : "")
                                   : "FAILED: have " + std::to_string(have) + " bytes, want " + std::to_string(want);
  contender.run = [readAll]() { readAll(); };
  return contender;
}

// What the host's two calls make any decoder do: open the file, read a
// header's worth (what our query reads) and close it; then open it again,
// read it all in one unbuffered read and close it.
Contender ProtocolFloor(const std::vector<const BenchFile*>& files, MemoryMode mode, Placement placement) {
  Contender contender;
  contender.name = "protocol floor " + NameOf(placement);
  contender.role = Role::ProtocolFloor;
  auto block = std::make_shared<HostBlock>();
  auto paths = std::make_shared<std::vector<std::string>>();
  for (const BenchFile* file : files) paths->push_back(file->path.string());
  auto readUnbuffered = [](const std::string& path, std::uint8_t* into, std::uint64_t size) -> std::uint64_t {
    std::FILE* stream = std::fopen(path.c_str(), "rb");
    if (stream == nullptr) return 0;
    std::setvbuf(stream, nullptr, _IONBF, 0);
    const std::uint64_t got = std::fread(into, 1, size, stream);
    std::fclose(stream);
    return got;
  };
  auto readAll = [files, block, paths, mode, placement, readUnbuffered]() {
    std::uint64_t total = 0;
    std::uint8_t header[kHeaderReadBytes];
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::uint64_t size = files[i]->fileSize;
      readUnbuffered((*paths)[i], header, std::min<std::uint64_t>(size, sizeof header));
      if (!RenewForMode(mode, *block, size, placement)) continue;
      total += readUnbuffered((*paths)[i], block->data, size);
    }
    return total;
  };
  std::uint64_t want = 0;
  for (const BenchFile* file : files) want += file->fileSize;
  const std::uint64_t have = readAll();
  contender.timed = have == want;
  contender.note = contender.timed ? std::string("open, read 4 KiB, close; open, one unbuffered fread, close") +
                                         (mode == MemoryMode::Fresh ? ", into a new buffer" : "")
                                   : "FAILED: have " + std::to_string(have) + " bytes, want " + std::to_string(want);
  contender.run = [readAll]() { readAll(); };
  return contender;
}

// Our readers are named by their placement alone, the names the tables'
// ratio columns (and scripts/bench-tables.py) go by.
std::string OurName(Placement placement) { return NameOf(placement); }

// The host opening one file: in fresh memory a new buffer of the image's
// size every time, in warm memory the one buffer sized for the largest.
std::int32_t HostOpens(const OurModule& module, const HostPath& path, MemoryMode mode, Placement placement,
                       HostBuffers& buffers) {
  return mode == MemoryMode::Fresh ? QueryAllocateAndDecode(module, path, placement, buffers)
                                   : QueryAndDecode(module, path, buffers);
}

Contender OurReader(const OurModule& module, const std::vector<const BenchFile*>& files, MemoryMode mode,
                    Placement placement) {
  const std::string name = OurName(placement);
  const std::string missing = MissingDecodeExports(module);
  if (!missing.empty()) return SkippedContender(name, Role::Ours, missing);
  auto buffers = std::make_shared<HostBuffers>();
  auto paths = std::make_shared<std::vector<HostPath>>();
  for (const BenchFile* file : files) {
    paths->push_back(HostPathOf(file->path));
    if (mode == MemoryMode::Fresh) continue;
    // Warm: one set of buffers, sized for the largest file before the
    // clock starts; the check below touches every page once.
    HostBuffers sized;
    const std::string failure = QueryAndAllocate(module, paths->back(), placement, sized);
    if (!failure.empty()) return SkippedContender(name, Role::Ours, "FAILED: " + failure);
    if (sized.pixels.size > buffers->pixels.size) buffers->pixels = std::move(sized.pixels);
    if (sized.palette.size() > buffers->palette.size()) buffers->palette.resize(sized.palette.size());
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::int32_t result = HostOpens(module, (*paths)[i], mode, placement, *buffers);
    std::string failure =
        result == 0 ? CompareDecoded(files[i]->image, DecodedFromHost(*buffers), SampleMapping::ReducedToEightBits)
                    : "Dll_DecodeFormat returned " + std::to_string(result);
    if (failure.empty()) failure = CompareHostPalette(files[i]->image, *buffers);
    if (!failure.empty()) return SkippedContender(name, Role::Ours, "FAILED: " + failure);
  }
  Contender contender;
  contender.name = name;
  contender.role = Role::Ours;
  contender.timed = true;
  contender.note = mode == MemoryMode::Fresh ? "checked; buffers allocated in the timed call" : "checked";
  contender.note += KernelNote(files.front()->image);
  contender.run = [&module, buffers, paths, mode, placement]() {
    for (const HostPath& path : *paths) HostOpens(module, path, mode, placement, *buffers);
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
                   const Peers& peers, MemoryMode mode) {
  BenchCase benchCase;
  benchCase.label = label;
  for (const BenchFile* file : files) benchCase.bytes += file->fileSize;
  for (const Placement placement : HostPlacements()) benchCase.contenders.push_back(ReadFloor(files, mode, placement));
  for (const Placement placement : HostPlacements())
    benchCase.contenders.push_back(ProtocolFloor(files, mode, placement));
  for (const Placement placement : HostPlacements())
    benchCase.contenders.push_back(OurReader(module, files, mode, placement));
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
  auto writeAll = [image, name = path.string()]() {
    std::FILE* stream = std::fopen(name.c_str(), "wb");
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

// The save forces its file and its folder to the disk (the file system's
// own cost, which on a disk outweighs the bytes): this floor pays the same,
// the writing tables' protocol floor.
Contender SyncedWriteFloor(const HostImage& host, const std::filesystem::path& path) {
  auto image = std::make_shared<Bytes>(ExpectedFileImage(host));
  auto writeAll = [image, path]() { return WriteAndSync(path, *image); };
  Contender contender;
  contender.name = "write-and-sync floor";
  contender.role = Role::ProtocolFloor;
  contender.timed = writeAll();
  contender.note = contender.timed ? "fopen + one fwrite + fsync of the file and its folder + fclose"
                                   : "FAILED: the file cannot be written";
  contender.run = [writeAll]() { writeAll(); };
  return contender;
}

Contender OurWriter(const OurModule& module, const HostImage& host, const std::filesystem::path& path,
                    const Bytes& expectedRaster) {
  const std::string missing = MissingEncodeExport(module);
  if (!missing.empty()) return SkippedContender(kOurName, Role::Ours, missing);
  const HostPath hostPath = HostPathOf(path);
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

// ---- Contenders for filling ------------------------------------------------

// Empty when the buffer holds what the shape says; otherwise the first difference.
std::string CheckFilled(const HostBlock& pixels, std::size_t stride, const FillShape& shape) {
  const std::size_t topRow = pixels.size - stride;
  for (std::size_t i = 0; i < pixels.size; ++i) {
    const bool given = i >= topRow && i - topRow < shape.topRowStart.size();
    const std::uint8_t want = given ? shape.topRowStart[i - topRow] : shape.fill;
    if (pixels.data[i] != want)
      return "have byte " + std::to_string(pixels.data[i]) + ", want " + std::to_string(want) + " at buffer offset " +
             std::to_string(i);
  }
  return {};
}

std::size_t FillStride(const FillShape& shape) {
  return rowStride(static_cast<std::uint32_t>(kFillSize), static_cast<std::uint32_t>(shape.bitsPerPixel));
}

// The image a fill shape's file claims, for its label and its palette check.
SourceImage ClaimedImage(const FillShape& shape) {
  SourceImage image;
  image.kind = shape.kind;
  image.plain = shape.plain;
  image.width = kFillSize;
  image.height = kFillSize;
  image.maxValue = shape.kind == ImageKind::Bitmap ? 1 : 255;
  return image;
}

Contender FillFloor(std::uint64_t bytes, MemoryMode mode) {
  auto block = std::make_shared<HostBlock>();
  auto fill = [block, bytes, mode]() {
    if (RenewForMode(mode, *block, bytes, kPageAligned)) std::memset(block->data, 0xFF, bytes);
  };
  fill();
  Contender contender;
  contender.name = "fill floor";
  contender.role = Role::Floor;
  contender.timed = block->data != nullptr;
  contender.note = contender.timed ? std::string("memset of a buffer of the same size") +
                                         (mode == MemoryMode::Fresh ? ", a new one each time" : "")
                                   : "FAILED: cannot allocate " + std::to_string(bytes) + " bytes";
  contender.run = fill;
  return contender;
}

Contender OurFiller(const OurModule& module, const std::filesystem::path& path, const FillShape& shape, MemoryMode mode,
                    Placement placement) {
  const std::string name = OurName(placement);
  const std::string missing = MissingDecodeExports(module);
  if (!missing.empty()) return SkippedContender(name, Role::Ours, missing);
  auto buffers = std::make_shared<HostBuffers>();
  const HostPath hostPath = HostPathOf(path);
  std::string failure = QueryAndAllocate(module, hostPath, placement, *buffers);
  if (failure.empty()) {
    // A raw line past the end keeps its old bytes, so the check starts
    // from known ones; the timed calls then fill whatever memory they get.
    std::memset(buffers->pixels.data, 0, buffers->pixels.size);
    const std::int32_t result = QueryAndDecode(module, hostPath, *buffers);
    failure = result == 0 ? CheckFilled(buffers->pixels, FillStride(shape), shape)
                          : "Dll_DecodeFormat returned " + std::to_string(result);
  }
  if (failure.empty()) failure = CompareHostPalette(ClaimedImage(shape), *buffers);
  if (!failure.empty()) return SkippedContender(name, Role::Ours, "FAILED: " + failure);
  Contender contender;
  contender.name = name;
  contender.role = Role::Ours;
  contender.timed = true;
  contender.note = mode == MemoryMode::Fresh ? "checked; buffers allocated in the timed call" : "checked";
  contender.run = [&module, buffers, hostPath, mode, placement]() {
    HostOpens(module, hostPath, mode, placement, *buffers);
  };
  return contender;
}

// ---- The cases ---------------------------------------------------------------

// What a run measures: the memory state, the cache state and whether the
// writing cases run (once per memory state: saving reads the host's image,
// not the file).
struct RunState {
  MemoryMode memory;
  CacheState cache;
  bool writes;
};

const std::vector<FileShape>& ReadShapes() {
  static const std::vector<FileShape> shapes = {
      {ImageKind::Pixmap, false, 4096, 255},
      {ImageKind::Graymap, false, 4096, 255},
      {ImageKind::Bitmap, false, 8192, 1},
      // Larger than any processor's last-level cache: 151 MB.
      {ImageKind::Graymap, false, 12288, 255},
      {ImageKind::Pixmap, true, 2048, 255},
      {ImageKind::Graymap, true, 2048, 255},
      {ImageKind::Pixmap, false, 2048, 65535},
      {ImageKind::Graymap, false, 2048, 1000},
      {ImageKind::Pixmap, false, 2048, 1000},
      // Long lines, 24 KiB each, which a host sees from wide photographs.
      {ImageKind::Pixmap, false, 8192, 255, 2048},
      // Tall narrow images, where what a decoder does once a row outweighs
      // the bytes it moves.
      {ImageKind::Pixmap, false, 1, 255, kTallHeight},
      {ImageKind::Graymap, false, 1, 255, kTallHeight},
      {ImageKind::Bitmap, false, 8, 1, kTallHeight},
      {ImageKind::Graymap, false, 1, 65535, kTallHeight},
      // Plain bitmaps, digits packed and spaced, against a simple scalar loop.
      {ImageKind::Bitmap, true, 4096, 1},
      {ImageKind::Bitmap, true, 4096, 1, 0, true},
  };
  return shapes;
}

std::string ShapeLabel(const FileShape& shape) {
  SourceImage image;
  image.kind = shape.kind;
  image.plain = shape.plain;
  image.width = shape.size;
  image.height = shape.height != 0 ? shape.height : shape.size;
  image.maxValue = shape.maxValue;
  image.spacedBits = shape.spacedBits;
  return SizeLabel(image) + DigitLayoutLabel(image);
}

std::string BatchLabel() {
  return "batch of " + std::to_string(kBatchFiles) + " P6 " + std::to_string(kBatchSize) + "x" +
         std::to_string(kBatchSize) + " maxval 255";
}

const std::vector<WriteShape>& WriteShapes() {
  static const std::vector<WriteShape> shapes = {
      {"encode 24-bit 4096x4096 to P6", 4096, 24, false},
      {"encode 8-bit indexed 4096x4096 to P6", 4096, 8, false},
      {"encode 4-bit indexed 4096x4096 to P6", 4096, 4, false},
      {"encode 1-bit 8192x8192 to P4, palette black, white", 8192, 1, true},
      {"encode 1-bit 8192x8192 to P4, palette white, black", 8192, 1, false},
      // Tall narrow images: the cost of a row beside that of its bytes.
      {"encode 24-bit 1x" + std::to_string(kTallHeight) + " to P6", 1, 24, false, kTallHeight},
      {"encode 8-bit indexed 1x" + std::to_string(kTallHeight) + " to P6", 1, 8, false, kTallHeight},
      {"encode 1-bit 8x" + std::to_string(kTallHeight) + " to P4, palette black, white", 8, 1, true, kTallHeight},
  };
  return shapes;
}

const std::vector<FillShape>& FillShapes() {
  static const std::string claim = std::to_string(kFillSize) + " " + std::to_string(kFillSize) + "\n";
  // Plain bitmap pixels after the end turn white; plain samples repeat the
  // last one read; raw lines keep their old bytes (zero here), exchanged.
  static const std::vector<FillShape> shapes = {
      {ImageKind::Bitmap, true, 1, "P1\n" + claim + "1\n", 0xFF, {0x7F}},
      {ImageKind::Graymap, true, 8, "P2\n" + claim + "255\n7\n", 7, {}},
      {ImageKind::Pixmap, false, 24, "P6\n" + claim + "255\n\x01\x02\x03", 0, {3, 2, 1}},
  };
  return shapes;
}

std::string FillLabel(const FillShape& shape) {
  return "fill " + SizeLabel(ClaimedImage(shape)) + " from a " + std::to_string(shape.file.size()) + "-byte file";
}

std::vector<std::string> AllLabels() {
  std::vector<std::string> labels;
  for (const FileShape& shape : ReadShapes()) labels.push_back(ShapeLabel(shape));
  labels.push_back(BatchLabel());
  for (const WriteShape& shape : WriteShapes()) labels.push_back(shape.label);
  for (const FillShape& shape : FillShapes()) labels.push_back(FillLabel(shape));
  for (const std::string& label : PlainTextLabels()) labels.push_back(label);
  return labels;
}

bool Selected(const Options& options, const std::string& label) {
  return options.only.empty() || std::any_of(options.only.begin(), options.only.end(), [&](const std::string& text) {
           return label.find(text) != std::string::npos;
         });
}

void RemoveQuietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

void Finish(BenchCase& benchCase, const Options& options, const RunState& state, std::vector<BenchCase>& results) {
  // Outside the timed region: the flush precedes every timed call.
  const std::function<void()> beforeEach =
      state.cache == CacheState::Cold ? std::function<void()>(FlushProcessorCaches) : std::function<void()>();
  TimeInterleaved(benchCase, options.rounds, beforeEach);
  PrintCase(benchCase);
  for (Contender& contender : benchCase.contenders) contender.run = nullptr;  // frees the captured buffers
  results.push_back(std::move(benchCase));
}

void RunReadCases(const Options& options, const RunState& state, const OurModule& module, const Peers& peers,
                  std::vector<BenchCase>& results) {
  std::uint64_t seed = 0;
  for (const FileShape& shape : ReadShapes()) {
    ++seed;
    if (!Selected(options, ShapeLabel(shape))) continue;
    BenchFile file = MakeBenchFile(options.folder, "read-" + std::to_string(seed), shape, seed);
    if (!WriteBenchFile(file)) {
      std::fprintf(stderr, "error: cannot write %s\n", file.path.string().c_str());
      continue;
    }
    BenchCase benchCase = ReadCase(file.label, {&file}, module, peers, state.memory);
    if (shape.kind == ImageKind::Bitmap && shape.plain)
      benchCase.contenders.push_back(ScalarPixelLoop(file, state.memory));
    Finish(benchCase, options, state, results);
    if (!options.keepFiles) RemoveQuietly(file.path);
  }
}

void RunBatchCase(const Options& options, const RunState& state, const OurModule& module, const Peers& peers,
                  std::vector<BenchCase>& results) {
  const std::string label = BatchLabel();
  if (!Selected(options, label)) return;
  const std::filesystem::path folder = options.folder / "batch";
  std::filesystem::create_directories(folder);
  std::vector<BenchFile> files;
  files.reserve(kBatchFiles);
  for (int i = 0; i < kBatchFiles; ++i) {
    char stem[32];
    std::snprintf(stem, sizeof stem, "small-%04d", i);
    files.push_back(
        MakeBenchFile(folder, stem, {ImageKind::Pixmap, false, kBatchSize, 255}, 1000 + static_cast<std::uint64_t>(i)));
    if (!WriteBenchFile(files.back())) {
      std::fprintf(stderr, "error: cannot write %s\n", files.back().path.string().c_str());
      return;
    }
  }
  std::vector<const BenchFile*> pointers;
  for (const BenchFile& file : files) pointers.push_back(&file);
  BenchCase benchCase = ReadCase(label, pointers, module, peers, state.memory);
  Finish(benchCase, options, state, results);
  if (!options.keepFiles) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
}

void RunWriteCases(const Options& options, const RunState& state, const OurModule& module, const Peers& peers,
                   std::vector<BenchCase>& results) {
  std::uint64_t seed = 100;
  for (const WriteShape& shape : WriteShapes()) {
    ++seed;
    if (!Selected(options, shape.label)) continue;
    const std::int32_t height = shape.height != 0 ? shape.height : shape.size;
    const HostImage host = MakeHostImage(shape.size, height, shape.bitsPerPixel, shape.indexOneIsWhite, seed);
    const Bytes expectedRaster = ExpectedRaster(host);
    BenchCase benchCase;
    benchCase.label = shape.label;
    benchCase.bytes = ExpectedFileImage(host).size();
    std::vector<std::filesystem::path> written;
    written.push_back(OutputPath(options.folder, "floor", shape.bitsPerPixel));
    benchCase.contenders.push_back(WriteFloor(host, written.back()));
    written.push_back(OutputPath(options.folder, "synced-floor", shape.bitsPerPixel));
    benchCase.contenders.push_back(SyncedWriteFloor(host, written.back()));
    written.push_back(OutputPath(options.folder, kOurName, shape.bitsPerPixel));
    benchCase.contenders.push_back(OurWriter(module, host, written.back(), expectedRaster));
    for (const PeerEncoder& peer : peers.encoders) {
      written.push_back(OutputPath(options.folder, peer.name, shape.bitsPerPixel));
      benchCase.contenders.push_back(PeerWriter(peer, host, written.back(), expectedRaster));
    }
    Finish(benchCase, options, state, results);
    if (!options.keepFiles)
      for (const std::filesystem::path& path : written) RemoveQuietly(path);
  }
}

void RunFillCases(const Options& options, const RunState& state, const OurModule& module,
                  std::vector<BenchCase>& results) {
  for (const FillShape& shape : FillShapes()) {
    const std::string label = FillLabel(shape);
    if (!Selected(options, label)) continue;
    const std::filesystem::path path = options.folder / (std::string("fill") + ExtensionOf(shape.kind));
    if (!WriteWholeFile(path, Bytes(shape.file.begin(), shape.file.end()))) {
      std::fprintf(stderr, "error: cannot write %s\n", path.string().c_str());
      continue;
    }
    BenchCase benchCase;
    benchCase.label = label;
    benchCase.unit = "GB/s";
    benchCase.unitBytes = 1e9;
    benchCase.bytes = std::uint64_t{FillStride(shape)} * kFillSize;
    benchCase.contenders.push_back(FillFloor(benchCase.bytes, state.memory));
    for (const Placement placement : HostPlacements())
      benchCase.contenders.push_back(OurFiller(module, path, shape, state.memory, placement));
    Finish(benchCase, options, state, results);
    if (!options.keepFiles) RemoveQuietly(path);
  }
}

// ", memory warm, caches cold": how every table title ends.
std::string StateText(const RunState& state) {
  return std::string(", memory ") + NameOf(state.memory) + ", caches " + NameOf(state.cache);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const Parsed parsed = ParseOptions(argc, argv, options);
  if (parsed != Parsed::Run) {
    PrintUsage(parsed == Parsed::Help ? stdout : stderr);
    return parsed == Parsed::Help ? 0 : 2;
  }
  const std::vector<std::string> labels = AllLabels();
  if (std::none_of(labels.begin(), labels.end(), [&](const std::string& label) { return Selected(options, label); })) {
    std::string texts;
    for (const std::string& text : options.only) texts += (texts.empty() ? "\"" : ", \"") + text + "\"";
    std::fprintf(stderr, "error: no case's label contains %s; the cases are:\n", texts.c_str());
    for (const std::string& label : labels) std::fprintf(stderr, "  %s\n", label.c_str());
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
  std::printf("files: %s; %d timed rounds per contender, interleaved; MB = 10^6 bytes of file, GB = 10^9 of buffer\n",
              options.folder.string().c_str(), options.rounds);
  std::string placements;
  for (const Placement placement : HostPlacements()) placements += (placements.empty() ? "" : ", ") + NameOf(placement);
  std::printf("placements of the floors' and the host's buffers: %s; every ratio is to the fastest floor\n",
              placements.c_str());
  std::printf("caches cold: %.0f MiB touched before every timed call (the last-level cache: %.0f MiB)\n",
              static_cast<double>(CacheFlushBytes()) / (1 << 20),
              static_cast<double>(LastLevelCacheBytes()) / (1 << 20));

  struct Tables {
    RunState state;
    std::vector<BenchCase> reads, writes, fills, plainText;
  };
  std::vector<Tables> tables;
  for (const MemoryMode mode : options.memoryModes) {
    UseMemoryMode(mode);
    for (const CacheState cache : options.cacheStates) {
      const RunState state{mode, cache, cache == options.cacheStates.front()};
      std::printf("\n== memory %s: %s; caches %s\n", NameOf(mode), RivalMemoryNote(mode).c_str(), NameOf(cache));
      Tables& run = tables.emplace_back();
      run.state = state;
      RunReadCases(options, state, module, peers, run.reads);
      RunBatchCase(options, state, module, peers, run.reads);
      if (state.writes) RunWriteCases(options, state, module, peers, run.writes);
      RunFillCases(options, state, module, run.fills);
      const PlainTextRun plainRun{
          options.folder,
          options.rounds,
          mode,
          [&options](const std::string& label) { return Selected(options, label); },
          cache == CacheState::Cold ? std::function<void()>(FlushProcessorCaches) : std::function<void()>(),
          options.keepFiles};
      RunPlainTextCases(plainRun, module, run.plainText);
    }
  }
  const std::string rounds = std::to_string(options.rounds) + " rounds";
  for (const Tables& run : tables) {
    const std::string state = StateText(run.state);
    PrintSummary("Reading, MB/s of file size, median (slowest-fastest) of " + rounds + state, run.reads);
    PrintSummary("Plain bitmaps, MB/s of file size, median (slowest-fastest) of " + rounds + state,
                 PlainBitmapCases(run.reads), kScalarPixelLoopName);
    PrintSummary("Writing, MB/s of file size, median (slowest-fastest) of " + rounds + state, run.writes);
    PrintSummary("Fill rows, GB/s of buffer filled, median (slowest-fastest) of " + rounds + state, run.fills);
    PrintSummary("Plain text, MB/s of file size against the digit loop (the floor), median (slowest-fastest) of " +
                     rounds + ", the module's plain kernel " + PlainKernelOfModule() + state,
                 run.plainText);
  }
  return 0;
}
