// A command-line host for codec plug-ins of this interface. It drives a
// module exactly as the image application does: loads it by file path,
// resolves each export it needs by plain name, and owns every record and
// buffer it hands over.
#include "PlugInHost.h"

#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "Bmp.h"
#include "HostFiles.h"
#include "HostPnm.h"
#include "ModuleLoader.h"
#include "Platform.h"
#include "PlugInInterface.h"
#include "HostText.h"

namespace {

using GetPlugInInfoFunction = std::int32_t (*)(PlugInInfo*);
using GetPlugInFilesFunction = std::int32_t (*)(Utf16Char*, std::int32_t);

// N is deduced from the array itself, so the length passed to FieldText follows the field's
// declaration. A pointer does not bind to this parameter, which keeps a field from being read with
// a guessed length.
template <std::size_t N>
std::string PrintableField(const Utf16Char (&field)[N]) {
  return Utf16ToUtf8(FieldText(field, N));
}

// Resolves an export by its plain name, saying which one is missing.
template <typename Function>
bool Resolve(ModuleHandle module, const char* name, Function& function) {
  // Function is deduced from the caller's variable. The cast checks nothing: the declared
  // signature has to match what the module really exports, or the later call is undefined.
  function = reinterpret_cast<Function>(FindExport(module, name));
  if (function == nullptr) std::fprintf(stderr, "error: the module does not export %s\n", name);
  return function != nullptr;
}

// ---- The module's file -------------------------------------------------------

std::uint32_t WordAt(const std::string& bytes, std::size_t offset) {
  std::uint32_t word = 0;
  for (std::size_t i = 0; i < 4; ++i)
    word |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[offset + i])) << (8 * i);
  return word;
}

// The text of the version block's string `key`: its value starts on the
// first 32-bit boundary after the zero-terminated UTF-16 key. Empty when
// the block has no such string.
std::string VersionString(const std::string& block, const std::u16string& key) {
  std::string pattern;
  for (char16_t unit : key + u'\0') {
    pattern += static_cast<char>(unit & 0xFF);
    pattern += static_cast<char>(unit >> 8);
  }
  std::size_t offset = block.find(pattern);
  if (offset == std::string::npos) return {};
  offset = (offset + pattern.size() + 3) & ~std::size_t{3};
  std::u16string value;
  for (; offset + 1 < block.size(); offset += 2) {
    const char16_t unit = static_cast<char16_t>(static_cast<std::uint8_t>(block[offset]) |
                                                static_cast<std::uint8_t>(block[offset + 1]) << 8);
    if (unit == 0) break;
    value += unit;
  }
  return Utf16ToUtf8(value);
}

// The signature that starts the version block's fixed part, which holds
// the file version as two words after the structure version.
constexpr std::uint32_t kFixedVersionSignature = 0xFEEF04BD;

// The file version major.minor.patch from the fixed part (the fourth number
// is always 0), with the product version's text where it says more, as a
// development build's does; empty without a fixed part.
std::string FileVersionText(const std::string& block) {
  for (std::size_t offset = 0; offset + 16 <= block.size(); offset += 4) {
    if (WordAt(block, offset) != kFixedVersionSignature) continue;
    const std::uint32_t high = WordAt(block, offset + 8), low = WordAt(block, offset + 12);
    const std::string version =
        std::to_string(high >> 16) + "." + std::to_string(high & 0xFFFF) + "." + std::to_string(low >> 16);
    const std::string product = VersionString(block, u"ProductVersion");
    if (product.empty() || product == version + "." + std::to_string(low & 0xFFFF)) return version;
    return version + " (" + product + ")";
  }
  return {};
}

// What was loaded: the registration alone cannot tell two builds apart,
// since its version text names the interface's release, not the file's.
void PrintModuleFile(ModuleHandle module) {
  const std::u16string path = LoadedModulePath(module);
  std::printf("module path:        %s\n", path.empty() ? "(the system does not say)" : Utf16ToUtf8(path).c_str());
  std::string block, version;
  if (ModuleVersionBlock(module, block)) version = FileVersionText(block);
  std::printf("file version:       %s\n",
              version.empty() ? "none (the module carries no version block)" : version.c_str());
}

int PrintRegistration(ModuleHandle module) {
  GetPlugInInfoFunction getInfo = nullptr;
  GetPlugInFilesFunction getFiles = nullptr;
  if (!Resolve(module, "Dll_GetPlugInInfo", getInfo) || !Resolve(module, "Dll_GetPlugInFiles", getFiles)) return 1;
  PlugInInfo info{};
  info.interfaceVersion = kPlugInInterfaceVersion;
  if (getInfo(&info) != 1) {
    std::fprintf(stderr, "error: Dll_GetPlugInInfo refused interface version %u\n", kPlugInInterfaceVersion);
    return 1;
  }
  Utf16Char files[260] = {};
  if (getFiles(files, 260) != 1) {
    std::fprintf(stderr, "error: Dll_GetPlugInFiles failed\n");
    return 1;
  }
  std::printf("format name:        %s\n", PrintableField(info.formatName).c_str());
  std::printf("default extension:  %s\n", PrintableField(info.defaultExtension).c_str());
  std::printf("extensions:         %s\n", PrintableField(info.extensionList).c_str());
  std::printf("filter:             %s | %s\n", PrintableField(info.filterDescription).c_str(),
              PrintableField(info.filterPattern).c_str());
  // The three words' meaning is the application's; the names say where each sits.
  std::printf("enable flags:       enableFlags[0]=%u enableFlags[1]=%u enableFlags[2]=%u\n", info.enableFlags[0],
              info.enableFlags[1], info.enableFlags[2]);
  std::printf("version:            %s\n", PrintableField(info.versionText).c_str());
  std::printf("author:             %s\n", PrintableField(info.authorText).c_str());
  std::printf("web address:        %s\n", PrintableField(info.webText).c_str());
  std::printf("module files:       %s\n", Utf16ToUtf8(FieldText(files, 260)).c_str());
  PrintModuleFile(module);
  return 0;
}

// ---- Files -----------------------------------------------------------------

// An empty name shows as "", so that the message still says whose it is.
std::string Printable(const std::u16string& path) { return path.empty() ? "\"\"" : Utf16ToUtf8(path); }

// Reads at most `limit` bytes from the start of the file; false when it
// does not open or a read fails.
bool ReadFileBytes(const std::u16string& path, std::size_t limit, ByteVector& bytes) {
  // The temporary from HostPathOf lives until the end of this full expression, so its c_str()
  // pointer stays valid for the whole call.
  std::FILE* file = OpenFileForReading(HostPathOf(path).c_str());
  if (file == nullptr) return false;
  bytes.clear();
  std::uint8_t chunk[65536];
  while (bytes.size() < limit) {
    // The loop condition guarantees bytes.size() < limit, so the subtraction cannot wrap. With a
    // limit of 100000 the first round asks for 65536 bytes and the second for 34464; the probe's
    // limit of 64 takes one round.
    const std::size_t wanted = limit - bytes.size() < sizeof chunk ? limit - bytes.size() : sizeof chunk;
    const std::size_t got = std::fread(chunk, 1, wanted, file);
    bytes.insert(bytes.end(), chunk, chunk + got);
    // A short read means either the end of the file or an error. The ferror call after the loop
    // tells the two apart, and it has to run before fclose ends the stream's life.
    if (got < wanted) break;
  }
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  return !failed;
}

bool ReadWholeFile(const std::u16string& path, ByteVector& bytes) {
  // Minus one converts to the largest std::size_t, so in practice the end of the file stops the
  // loop, not the limit.
  return ReadFileBytes(path, static_cast<std::size_t>(-1), bytes);
}

bool WriteWholeFile(const std::u16string& path, const ByteVector& bytes) {
  std::FILE* file = OpenFileForWriting(HostPathOf(path).c_str());
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose stands on the left so that it runs even after a short write. Its result counts too:
  // buffered data may reach the disk only here, and a full disk may show up no earlier.
  return std::fclose(file) == 0 && written;
}

// ---- Results and records ---------------------------------------------------

// What a result code means to the user, in one line. The zip's README.txt
// (its table of codes) says the same of each at more length, with the
// likely causes and the one case these words leave out: a save that had to
// rewrite the file in place can lose the old file to a disk error or a
// crash midway.
std::string ResultWords(std::int32_t result) {
  switch (result) {
    case ResultOk: return "done";
    case ResultOpenReadFailed: return "cannot open or read the file";
    case ResultOpenWriteFailed: return "cannot make the file; a file of that name is kept as it was";
    case ResultBadHeader: return "not a PNM file, or its header is damaged or cut short";
    case ResultNotSupported: return "the module does not offer this";
    case ResultDecodeFailed:
      return "the file could not be read to its end: it changed after it was opened, or a read failed";
    case ResultEncodeFailed:
      return "the new file could not be written or put in its place (a full disk, another program holding the "
             "file, a disk error); the file of that name is kept as it was";
    case ResultInvalidArgument:
      return "the module refused the image before touching any file (a depth it does not save, an indexed image "
             "without colours, a size the records cannot hold)";
    default: return "the module returned a code this host does not know";
  }
}

// What the host's own look at a header the module refused can tell: an
// empty file, another format of the family, an image too large for the
// records; else empty, and the code's words stand.
std::string HeaderRefusal(const std::u16string& path) {
  PnmFileFacts facts;
  if (!ReadPnmFileFacts(path, facts)) return {};
  if (facts.fileLength == 0) return "not a PNM file: the file is empty";
  if (std::string(facts.magic) == "P7")
    return "not a PNM file: it is a PAM file (P7), a format this plug-in does not read";
  const std::string tooLarge = TooLargeText(facts);
  return tooLarge.empty() ? std::string() : "the image is too large for the application: " + tooLarge;
}

// Why no file can be made under a name that is no file's: a device's, or
// none; else empty.
std::string NameRefusal(const std::u16string& path) {
  if (path.empty()) return "cannot make the file: the name is empty";
  const std::string device = DeviceName(path);
  if (device.empty()) return {};
  return "cannot make the file: " + device +
         " is a name Windows keeps for a device, with any extension; choose another name";
}

// "FILE: what the code means: why, where the host can see it (CODE)".
std::string ResultMessage(std::int32_t result, const std::u16string& file) {
  std::string words = ResultWords(result), reason;
  if (result == ResultOpenReadFailed) reason = WhyUnreadable(file);
  if (result == ResultOpenWriteFailed) {
    const std::string refusal = NameRefusal(file);
    if (refusal.empty())
      reason = WhyUnwritable(file);
    else
      words = refusal;
  }
  if (result == ResultBadHeader) {
    const std::string refusal = HeaderRefusal(file);
    if (!refusal.empty()) words = refusal;
  }
  if (!reason.empty()) {
    // The reason belongs to the first half of a sentence such as 104's.
    const std::size_t semicolon = words.find(';');
    if (semicolon == std::string::npos)
      words += ": " + reason;
    else
      words.insert(semicolon, ": " + reason);
  }
  return Printable(file) + ": " + words + " (" + std::to_string(result) + ")";
}

// Each record that goes to a codec export starts here: its size field filled in, every other field
// zero. Encode then sets only width, height and depth.
FormatInfo EmptyFormatInfo() {
  FormatInfo info{};
  info.size = kFormatInfoSize;
  return info;
}

// Why the host cannot hold an image the module describes, or empty.
std::string SizeProblem(const FormatInfo& info) {
  const std::string size = std::to_string(info.width) + " x " + std::to_string(info.height) + " at " +
                           std::to_string(info.bitsPerPixel) + " bits";
  // The order matters: the fit check at the end is reached only with a known depth and positive
  // dimensions. Decode has to call this before AllocateImage, which sizes its buffers from the
  // same signed fields unchecked.
  if (!IsHostDepth(info.bitsPerPixel)) return "the module reports an unknown depth: " + size;
  if (info.width <= 0 || info.height <= 0) return "the module reports an empty or negative size: " + size;
  if (!ImageSizeFitsRecords(info.width, info.height, info.bitsPerPixel))
    return "the image is too large for the records: " + size;
  return {};
}

// ---- probe -----------------------------------------------------------------

using IsFormatFunction = decltype(&Dll_IsFormat);
using GetFormatInfoFunction = decltype(&Dll_GetFormatInfo);
using DecodeFormatFunction = decltype(&Dll_DecodeFormat);
using EncodeFormatFunction = decltype(&Dll_EncodeFormat);

// Enough for any magic the host recognises formats by.
constexpr std::size_t kProbeBytes = 64;

// The first two bytes as text, bytes outside printable ASCII escaped.
std::string MagicText(const ByteVector& head) {
  std::string text;
  // A head shorter than two bytes gives shorter text, and an empty one gives none. Bytes 0x50 0x35
  // print as P5, while 0xFF becomes the four characters \xFF, which fit the buffer with their
  // terminator.
  for (std::size_t i = 0; i < head.size() && i < 2; ++i) {
    char escaped[8];
    if (head[i] >= 0x20 && head[i] < 0x7F)
      std::snprintf(escaped, sizeof escaped, "%c", head[i]);
    else
      std::snprintf(escaped, sizeof escaped, "\\x%02X", head[i]);
    text += escaped;
  }
  return text;
}

// "; the file ends before its image does: ..." for a file the module
// described that holds less than its image, else empty.
std::string EarlyEnd(const std::u16string& path) {
  PnmFileFacts facts;
  if (!ReadPnmFileFacts(path, facts) || !FileEndsEarly(facts)) return {};
  return "; " + EarlyEndText(facts);
}

// One line for one file; true when the module recognised and described it.
bool ProbeFile(IsFormatFunction isFormat, GetFormatInfoFunction getFormatInfo, const std::u16string& path) {
  const std::string name = Printable(path);
  ByteVector head;
  // A file the host cannot read goes straight to the query, so that the
  // line shows the module's own verdict on it.
  const bool readable = ReadFileBytes(path, kProbeBytes, head);
  if (readable && isFormat(head.data(), 0, head.size()) == 0) {
    std::printf("%s: not a PNM file: %s\n", name.c_str(),
                head.empty() ? "the file is empty" : "it does not start with P and a digit");
    return false;
  }
  FormatInfo info = EmptyFormatInfo();
  const std::int32_t result = getFormatInfo(HostPathOf(path).c_str(), &info);
  if (result != ResultOk) {
    std::printf("%s\n", ResultMessage(result, path).c_str());
    return false;
  }
  std::printf("%s: %s %d x %d, %d bpp%s\n", name.c_str(), MagicText(head).c_str(), info.width, info.height,
              info.bitsPerPixel, EarlyEnd(path).c_str());
  return true;
}

int Probe(ModuleHandle module, const std::vector<std::u16string>& files) {
  IsFormatFunction isFormat = nullptr;
  GetFormatInfoFunction getFormatInfo = nullptr;
  if (!Resolve(module, "Dll_IsFormat", isFormat) || !Resolve(module, "Dll_GetFormatInfo", getFormatInfo)) return 1;
  bool allDescribed = true;
  // ProbeFile stands to the left of && so that it runs for each file, even after a failure. With
  // the operands swapped, a bad second file of three would keep the third from being printed. The
  // status is 1 if any file failed.
  for (const std::u16string& file : files) allDescribed = ProbeFile(isFormat, getFormatInfo, file) && allDescribed;
  return allDescribed ? 0 : 1;
}

// ---- decode ----------------------------------------------------------------

// What the host puts into its buffers before decoding, so that bytes the
// module leaves alone are visible.
constexpr std::uint8_t kFillByte = 0xA5;

// Returns the exit status 1, so a command can report and leave in one statement. LoadBmp uses only
// the message and returns false itself.
int Fail(const std::string& message) {
  std::fprintf(stderr, "error: %s\n", message.c_str());
  return 1;
}

// Why the host's own write of `path` failed.
std::string WriteProblem(const std::u16string& path) {
  const std::string reason = WhyUnwritable(path);
  return reason.empty() ? "the system refused it, or the disk is full" : reason;
}

// Sizes the buffers from the record exactly as the image application does.
BmpImage AllocateImage(const FormatInfo& info) {
  BmpImage image;
  image.width = info.width;
  image.height = info.height;
  image.bitsPerPixel = info.bitsPerPixel;
  // The record's width and height are signed and unchecked here, so SizeProblem must have passed
  // first.
  image.pixels.assign(BufferSize(info.width, info.height, info.bitsPerPixel), kFillByte);
  // A depth whose PaletteSize is 0 leaves this vector empty, and Decode then passes null in place
  // of a palette.
  image.palette.assign(PaletteSize(info.bitsPerPixel), kFillByte);
  return image;
}

int Decode(ModuleHandle module, const std::u16string& input, const std::u16string& output) {
  GetFormatInfoFunction getFormatInfo = nullptr;
  DecodeFormatFunction decodeFormat = nullptr;
  if (!Resolve(module, "Dll_GetFormatInfo", getFormatInfo) || !Resolve(module, "Dll_DecodeFormat", decodeFormat))
    return 1;
  const HostPath path = HostPathOf(input);
  FormatInfo info = EmptyFormatInfo();
  const std::int32_t queried = getFormatInfo(path.c_str(), &info);
  if (queried != ResultOk) return Fail(ResultMessage(queried, input));
  const std::string problem = SizeProblem(info);
  if (!problem.empty()) return Fail(Printable(input) + ": " + problem);
  BmpImage image = AllocateImage(info);
  const std::int32_t decoded =
      decodeFormat(path.c_str(), &info, image.pixels.data(), image.palette.empty() ? nullptr : image.palette.data());
  if (decoded != ResultOk) return Fail(ResultMessage(decoded, input));
  // The module decodes a file that ends early without a word; the image is
  // still saved, as the application would show it.
  const std::string early = EarlyEnd(input);
  if (!early.empty()) std::fprintf(stderr, "warning: %s:%s\n", Printable(input).c_str(), early.c_str() + 1);
  ByteVector bmp;
  std::string reason;
  if (!WriteBmp(image, bmp, reason)) return Fail(Printable(output) + ": " + reason);
  if (!WriteWholeFile(output, bmp)) return Fail("cannot write " + Printable(output) + ": " + WriteProblem(output));
  return 0;
}

// ---- encode ----------------------------------------------------------------

bool LoadBmp(const std::u16string& path, BmpImage& image) {
  ByteVector file;
  if (!ReadWholeFile(path, file)) {
    const std::string reason = WhyUnreadable(path);
    Fail("cannot read " + Printable(path) + ": " + (reason.empty() ? "a read failed" : reason));
    return false;
  }
  std::string reason;
  if (!ReadBmp(file, image, reason)) {
    Fail(Printable(path) + ": " + reason);
    return false;
  }
  return true;
}

int Encode(ModuleHandle module, const std::u16string& input, const std::u16string& output) {
  EncodeFormatFunction encodeFormat = nullptr;
  if (!Resolve(module, "Dll_EncodeFormat", encodeFormat)) return 1;
  BmpImage image;
  if (!LoadBmp(input, image)) return 1;
  FormatInfo info = EmptyFormatInfo();
  info.width = image.width;
  info.height = image.height;
  info.bitsPerPixel = image.bitsPerPixel;
  const std::int32_t result = encodeFormat(HostPathOf(output).c_str(), &info, image.pixels.data(),
                                           image.palette.empty() ? nullptr : image.palette.data());
  if (result != ResultOk) return Fail(ResultMessage(result, output));
  return 0;
}

// ---- compare ---------------------------------------------------------------

std::string ColourText(std::uint32_t colour) {
  // Exactly enough for the # sign, six hexadecimal digits and the terminator. A green of 0x00FF00
  // prints as #00FF00, because the width of 6 keeps the leading zeros.
  char text[8];
  std::snprintf(text, sizeof text, "#%06X", colour);
  return text;
}

// Compares what the two images show, pixel by pixel, whatever their depths
// and palettes: a decoded graymap and its re-encoded pixmap are equal.
int Compare(const std::u16string& first, const std::u16string& second) {
  BmpImage a, b;
  // If the first file fails to load, the second is not read, so one run reports one unreadable
  // file at most.
  if (!LoadBmp(first, a) || !LoadBmp(second, b)) return 1;
  const std::string names = Printable(first) + " and " + Printable(second);
  if (a.width != b.width || a.height != b.height) {
    std::printf("%s differ in size: %d x %d and %d x %d\n", names.c_str(), a.width, a.height, b.width, b.height);
    return 1;
  }
  for (std::int32_t y = 0; y < a.height; ++y) {
    for (std::int32_t x = 0; x < a.width; ++x) {
      const std::uint32_t colourA = BmpPixelColour(a, x, y), colourB = BmpPixelColour(b, x, y);
      // Stops at the first difference in reading order, row by row from the top. Differences go to
      // standard output and unreadable files to standard error, but both give status 1.
      if (colourA == colourB) continue;
      std::printf("%s differ first at pixel (%d, %d) from the top left: %s and %s\n", names.c_str(), x, y,
                  ColourText(colourA).c_str(), ColourText(colourB).c_str());
      return 1;
    }
  }
  std::printf("%s show equal pixels (%d x %d)\n", names.c_str(), a.width, a.height);
  return 0;
}

// ---- Commands --------------------------------------------------------------

// To standard output when asked for (--help), else with an error to standard error.
void PrintUsage(std::FILE* out) {
  std::fprintf(out,
               "usage: PlugInHost MODULE COMMAND [ARGUMENTS]\n"
               "       PlugInHost compare A.bmp B.bmp\n"
               "       PlugInHost --help\n"
               "commands:\n"
               "  info              print the module's registration (Dll_GetPlugInInfo, Dll_GetPlugInFiles),\n"
               "                    the full path of the file loaded and its file version\n"
               "  probe FILE...     recognise and query each file: magic, width, height, depth\n"
               "  decode IN OUT.bmp decode IN through the module and save it as BMP\n"
               "  encode IN.bmp OUT save an uncompressed BMP through the module\n"
               "  compare A B       without a module: whether two BMPs show the same pixels\n");
}

bool HasArguments(const std::vector<std::u16string>& arguments, std::size_t count, bool atLeast) {
  // The program name, the module path and the command take the first three places. RunHost has
  // already turned away shorter lists, so this cannot wrap; for "PlugInHost M decode a b" the size
  // is 5 and the result 2.
  const std::size_t given = arguments.size() - 3;
  return atLeast ? given >= count : given == count;
}

// What each command takes, for the error when it is given too few or too many.
struct CommandArguments {
  const char* name;
  const char* takes;
};
// Has to stay in step with the conditions in RunCommand. A command that is handled there but
// missing here would be called unknown whenever its argument count is wrong.
constexpr CommandArguments kCommandArguments[] = {
    {"info", "no arguments"},
    {"probe", "FILE... (one or more PNM files to query)"},
    {"decode", "IN OUT.bmp (the PNM file to decode and the BMP to write)"},
    {"encode", "IN.bmp OUT (the BMP to save and the PNM file to write)"},
};

// A branch is taken only when both the name and the argument count fit. Everything else falls
// through to the table lookup, which tells a known command with a wrong count from an unknown one,
// and ends with status 2.
int RunCommand(ModuleHandle module, const std::string& command, const std::vector<std::u16string>& arguments) {
  if (command == "info" && HasArguments(arguments, 0, false)) return PrintRegistration(module);
  if (command == "probe" && HasArguments(arguments, 1, true))
    return Probe(module, std::vector<std::u16string>(arguments.begin() + 3, arguments.end()));
  if (command == "decode" && HasArguments(arguments, 2, false)) return Decode(module, arguments[3], arguments[4]);
  if (command == "encode" && HasArguments(arguments, 2, false)) return Encode(module, arguments[3], arguments[4]);
  const std::size_t given = arguments.size() - 3;
  bool known = false;
  for (const CommandArguments& entry : kCommandArguments)
    if (command == entry.name) {
      // For example, decode with a single path says what decode takes, followed by "have 1
      // argument".
      std::fprintf(stderr, "error: %s takes %s; have %zu argument%s\n", entry.name, entry.takes, given,
                   given == 1 ? "" : "s");
      known = true;
    }
  if (!known) std::fprintf(stderr, "error: unknown command: %s\n", command.c_str());
  PrintUsage(stderr);
  return 2;
}

int RunModuleCommand(const std::vector<std::u16string>& arguments) {
  const std::u16string modulePath = AbsolutePath(arguments[1]);
  std::string error;
  ModuleHandle module = LoadModule(modulePath, error);
  if (module == nullptr) {
    // A missing file or a folder said as such; the loader's reason otherwise.
    std::string reason = WhyUnreadable(modulePath);
    if (reason.empty()) reason = error;
    std::fprintf(stderr, "error: cannot load the module %s: %s\n", Utf16ToUtf8(modulePath).c_str(), reason.c_str());
    return 1;
  }
  const int status = RunCommand(module, Utf16ToUtf8(arguments[2]), arguments);
  UnloadModule(module);
  return status;
}

}  // namespace

int RunHost(const std::vector<std::u16string>& arguments) {
  if (arguments.size() >= 2 && arguments[1] == u"compare") {
    if (arguments.size() == 4) return Compare(arguments[2], arguments[3]);
    const std::size_t given = arguments.size() - 2;
    std::fprintf(stderr, "error: compare takes A.bmp B.bmp (the two BMP files to compare); have %zu argument%s\n",
                 given, given == 1 ? "" : "s");
    PrintUsage(stderr);
    return 2;
  }
  if (arguments.size() == 2 && (arguments[1] == u"--help" || arguments[1] == u"-h")) {
    PrintUsage(stdout);
    return 0;
  }
  if (arguments.size() < 3) {
    PrintUsage(stderr);
    return 2;
  }
  try {
    return RunModuleCommand(arguments);
  } catch (const std::bad_alloc&) {
    // Buffers are sized from what a module or a file states; running out is
    // an answer, not a crash.
    std::fprintf(stderr, "error: out of memory\n");
    return 1;
  }
}
