// The plain-text cases and their floor, the digit loop.
#include "PlainTextCases.h"

#include <cstdio>
#include <memory>

#include "BenchImages.h"
#include "PlainKernels.h"
#include "PlugInInterface.h"

namespace {

struct PlainShape {
  ImageKind kind;
  std::uint32_t maxValue;
  bool comments;  // a comment line after every 50 lines of text
};

constexpr std::int32_t kPlainSize = 2048;
// LabelOf spells this number out in its text, so the two must change together.
constexpr int kCommentEvery = 50;

// Labels and runs both walk this list. Its order also fixes each shape's seed and file name, so a
// shape inserted in the middle changes those after it.
const std::vector<PlainShape>& PlainShapes() {
  static const std::vector<PlainShape> shapes = {
      {ImageKind::Graymap, 255, false},
      {ImageKind::Pixmap, 255, false},
      {ImageKind::Graymap, 65535, false},
      {ImageKind::Pixmap, 255, true},
  };
  return shapes;
}

SourceImage ImageOf(const PlainShape& shape, std::uint64_t seed) {
  return MakeSourceImage(shape.kind, true, kPlainSize, kPlainSize, shape.maxValue, seed);
}

// Fills in only the fields that describe the shape, so listing the labels generates no pixels.
std::string LabelOf(const PlainShape& shape) {
  SourceImage image;
  image.kind = shape.kind;
  image.plain = true;
  image.width = image.height = kPlainSize;
  image.maxValue = shape.maxValue;
  return SizeLabel(image) + (shape.comments ? ", a comment line every 50 lines" : "") + " vs digit loop";
}

// The file's text with a comment line after every kCommentEvery lines of
// the raster (the header's lines stay as they are).
Bytes WithCommentLines(const Bytes& file) {
  Bytes out;
  // A comment is 45 bytes and comes once in 50 lines, so a fortieth extra is enough when lines
  // average 36 bytes or more. Shorter lines merely cost a reallocation.
  out.reserve(file.size() + file.size() / 40);
  const std::string comment = "# a comment line, as some writers leave them\n";
  int lines = 0;
  int headerLines = 3;  // the magic, the size and the maximum value, a line each
  for (const std::uint8_t byte : file) {
    out.push_back(byte);
    if (byte != '\n') continue;
    // Header line feeds are used up without being counted, so the first comment follows the file's
    // 53rd line feed.
    if (headerLines > 0) {
      --headerLines;
      continue;
    }
    if (++lines % kCommentEvery == 0) out.insert(out.end(), comment.begin(), comment.end());
  }
  return out;
}

bool IsWhiteSpace(std::uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The simple loop: skip white space (and comments to the line's end),
// accumulate digits, keep each number's low byte. Returns the numbers seen.
std::size_t DigitLoop(const std::uint8_t* text, std::size_t size, std::uint8_t* out) {
  // The header's numbers are stored and counted like samples: "P2\n2 1\n255\n7 300\n" returns 5
  // and stores 2, 1, 255, 7 and 44, the low byte of 300. The caller must provide room in `out` for
  // every number, as nothing here checks it.
  std::size_t count = 0;
  std::size_t i = 2;  // after the magic
  while (i < size) {
    while (i < size && (IsWhiteSpace(text[i]) || text[i] == '#')) {
      if (text[i] == '#')
        while (i < size && text[i] != '\n') ++i;
      else
        ++i;
    }
    // White space or a comment at the end of the text must not count as one more number.
    if (i == size) break;
    std::uint32_t value = 0;
    while (i < size && text[i] >= '0' && text[i] <= '9')
      value = value * 10 + static_cast<std::uint32_t>(text[i++] - '0');
    out[count++] = static_cast<std::uint8_t>(value);
    // Guarantees progress: a byte that is neither digit nor white space would otherwise hold the
    // loop in place for ever.
    if (i < size && !IsWhiteSpace(text[i])) ++i;
  }
  return count;
}

// Runs the loop once for its count, which alone decides whether the contender is timed. The
// closure owns the buffers jointly with this function, so they stay alive for the timed runs.
Contender DigitLoopFloor(const BenchFile& file, MemoryMode mode) {
  struct Buffers {
    HostBlock text, samples;
  };
  auto buffers = std::make_shared<Buffers>();
  const std::string path = file.path.string();
  const std::uint64_t size = file.fileSize;
  auto run = [buffers, path, size, mode]() -> std::size_t {
    if (mode == MemoryMode::Fresh || buffers->text.data == nullptr) {
      buffers->text = HostBlock();
      buffers->samples = HostBlock();
      buffers->text = AllocateHostBlock(size, kPageAligned);
      // Each number in well-formed text takes at least a digit and a separator, so half the file's
      // size bounds how many there can be.
      buffers->samples = AllocateHostBlock(size / 2 + 8, kPageAligned);
      if (buffers->text.data == nullptr || buffers->samples.data == nullptr) return 0;
    }
    std::FILE* stream = std::fopen(path.c_str(), "rb");
    // A failure returns 0 numbers, which can't equal the wanted count and so shows up as FAILED in
    // the note.
    if (stream == nullptr) return 0;
    std::setvbuf(stream, nullptr, _IONBF, 0);
    const std::size_t got = std::fread(buffers->text.data, 1, size, stream);
    std::fclose(stream);
    return DigitLoop(buffers->text.data, got, buffers->samples.data);
  };
  // A 2048 by 2048 graymap has 4194304 samples, so 4194307 numbers are wanted.
  const std::size_t want = file.image.samples.size() + 3;  // and the header's three numbers
  const std::size_t have = run();
  Contender contender;
  contender.name = "digit loop";
  contender.role = Role::Floor;
  contender.timed = have == want;
  contender.note = contender.timed ? "one fread, then skip white space and accumulate digits"
                                   : "FAILED: have " + std::to_string(have) + " numbers, want " + std::to_string(want);
  contender.run = [run]() { run(); };
  return contender;
}

// Our decode through `module`'s two exports, checked once; `before` runs
// before each call (the forced kernel of the linked copy).
Contender OurPlainReader(const std::string& name, const OurModule& module, const BenchFile& file, MemoryMode mode,
                         const std::function<void()>& before) {
  // Each stage runs only if the one before it succeeded: exports present, buffers allocated,
  // decode returning 0, pixels equal. The first failure becomes the skipped contender's reason.
  const std::string missing = MissingDecodeExports(module);
  if (!missing.empty()) return SkippedContender(name, Role::Ours, missing);
  auto buffers = std::make_shared<HostBuffers>();
  const HostPath path = HostPathOf(file.path);
  std::string failure = QueryAndAllocate(module, path, kPageAligned, *buffers);
  if (failure.empty()) {
    if (before) before();
    const std::int32_t result = QueryAndDecode(module, path, *buffers);
    failure = result == 0 ? CompareDecoded(file.image, DecodedFromHost(*buffers), SampleMapping::ReducedToEightBits)
                          : "Dll_DecodeFormat returned " + std::to_string(result);
  }
  if (!failure.empty()) return SkippedContender(name, Role::Ours, "FAILED: " + failure);
  Contender contender;
  contender.name = name;
  contender.role = Role::Ours;
  contender.timed = true;
  contender.note = mode == MemoryMode::Fresh ? "checked; buffers allocated in the timed call" : "checked";
  contender.run = [module, buffers, path, mode, before]() {
    // The forced kernel is one setting shared by all linked contenders, so each call must select
    // its own again. Without this, they would all run whichever kernel was set last.
    if (before) before();
    if (mode == MemoryMode::Fresh)
      QueryAllocateAndDecode(module, path, kPageAligned, *buffers);
    else
      QueryAndDecode(module, path, *buffers);
  };
  return contender;
}

// The module's code linked into this program, its exports called directly.
OurModule LinkedCodec(const OurModule& loaded) {
  // Only the two function pointers are replaced; the other fields stay as they are in the loaded
  // module.
  OurModule linked = loaded;
  linked.getFormatInfo = Dll_GetFormatInfo;
  linked.decodeFormat = Dll_DecodeFormat;
  return linked;
}

// Puts the floor first, then the loaded module, then one linked contender for each kernel.
// Building a contender already decodes the file once, so the file must exist by now.
BenchCase PlainCase(const std::string& label, const BenchFile& file, const OurModule& module, MemoryMode mode) {
  BenchCase benchCase;
  benchCase.label = label;
  benchCase.bytes = file.fileSize;
  benchCase.contenders.push_back(DigitLoopFloor(file, mode));
  benchCase.contenders.push_back(OurPlainReader("module " + PlainKernelOfModule(), module, file, mode, {}));
  const OurModule linked = LinkedCodec(module);
  for (PlainKernel kernel : {PlainKernel::Portable, PlainKernel::Ssse3, PlainKernel::Avx2, PlainKernel::Avx512Vbmi2}) {
    const std::string name = std::string("linked ") + PlainKernelName(kernel);
    // The call returns the kernel it really selected. Any other than the one asked for means that
    // this one can't run here, and it is listed as skipped instead of being timed under a wrong
    // name.
    if (UsePlainKernelForTesting(kernel) != kernel) {
      benchCase.contenders.push_back(SkippedContender(name, Role::Ours, "skipped: this processor does not run it"));
      continue;
    }
    benchCase.contenders.push_back(
        OurPlainReader(name, linked, file, mode, [kernel]() { UsePlainKernelForTesting(kernel); }));
  }
  // Ends the kernel that the last check run forced, before anything else uses the linked code.
  UsePlainKernelForTesting(PlainKernel::Avx512Vbmi2);
  return benchCase;
}

}  // namespace

std::vector<std::string> PlainTextLabels() {
  std::vector<std::string> labels;
  for (const PlainShape& shape : PlainShapes()) labels.push_back(LabelOf(shape));
  return labels;
}

// The widest kernel this processor runs, which the module's detection
// chooses; asking for it also ends any kernel a case forced.
std::string PlainKernelOfModule() { return PlainKernelName(UsePlainKernelForTesting(PlainKernel::Avx512Vbmi2)); }

// Takes each selected shape through the same steps: generate, write, check, time, print, store. A
// file that can't be written costs only its own case.
void RunPlainTextCases(const PlainTextRun& run, const OurModule& module, std::vector<BenchCase>& results) {
  std::uint64_t seed = 500;
  for (const PlainShape& shape : PlainShapes()) {
    // Advances even for shapes that are not selected, so a shape keeps its pixels and its file
    // name whatever the selection: the third always uses seed 503 and plain-503.pgm.
    ++seed;
    const std::string label = LabelOf(shape);
    if (!run.selected(label)) continue;
    BenchFile file;
    file.label = label;
    file.image = ImageOf(shape, seed);
    file.path = run.folder / ("plain-" + std::to_string(seed) + (shape.kind == ImageKind::Pixmap ? ".ppm" : ".pgm"));
    const Bytes encoded = EncodePnmFile(file.image);
    const Bytes bytes = shape.comments ? WithCommentLines(encoded) : encoded;
    file.fileSize = bytes.size();
    // The file is read back, and a length that differs counts as a failed write.
    if (!WriteWholeFile(file.path, bytes) || ReadWholeFile(file.path).size() != bytes.size()) {
      std::fprintf(stderr, "error: cannot write %s\n", file.path.string().c_str());
      continue;
    }
    BenchCase benchCase = PlainCase(label, file, module, run.memory);
    TimeInterleaved(benchCase, run.rounds, run.beforeEach);
    // The timed runs have forced kernels again since PlainCase reset them.
    UsePlainKernelForTesting(PlainKernel::Avx512Vbmi2);
    PrintCase(benchCase);
    // The closures hold the text, sample and host buffers. Dropping them here, after the timing,
    // keeps the stored results from holding every case's memory until the end.
    for (Contender& contender : benchCase.contenders) contender.run = nullptr;
    results.push_back(std::move(benchCase));
    if (!run.keepFiles) {
      // With an error code, remove reports failure without throwing, so a file that can't be
      // deleted doesn't stop the remaining cases.
      std::error_code ignored;
      std::filesystem::remove(file.path, ignored);
    }
  }
}
