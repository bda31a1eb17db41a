// Every export on a thread with a 32 KiB stack, as host thread pools run
// them: each must use at most 16 KiB of its caller's stack. The stack is
// our own mapping, painted before the thread starts, with a large
// inaccessible region below it, so an export that overflows faults at once
// instead of writing into other memory; what it used is read back from the
// paint. Native only. Under the sanitizers, whose instrumentation makes
// every frame larger, the calls run on a larger stack and only the figures
// are printed.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "HostSequence.h"
#include "ModuleUnderTest.h"
#include "TestFiles.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kInstrumented = true;
constexpr std::size_t kStackBytes = 1u << 20;
#else
constexpr bool kInstrumented = false;
constexpr std::size_t kStackBytes = 32u << 10;
#endif
// Half of the 32 KiB stack: 16384 bytes. An export that goes over this but stays under 32 KiB
// still returns, so the test can report its figure instead of crashing.
constexpr std::size_t kAllowedBytes = 16u << 10;
constexpr std::size_t kGuardBytes = 1u << 20;  // beyond any frame, so an overflow cannot jump it
// A byte still holding this value counts as untouched, so the figure covers stack that was
// written, not stack a frame merely reserved.
constexpr std::uint8_t kPaint = 0xA7;

// Lives in RunOnSmallStack's frame and is lent to the thread, which the join there keeps valid.
// callerFrame serves only as an address to measure from and is never read through.
struct ThreadCall {
  const std::function<std::int32_t()>* call;
  std::int32_t result;
  const volatile std::uint8_t* callerFrame;
};

// The thread's entry point. The marker is volatile and its address is stored, so it has a real
// place on the painted stack.
void* RunOnThisStack(void* argument) {
  auto* call = static_cast<ThreadCall*>(argument);
  volatile std::uint8_t marker = 0;  // the caller's frame: the export's use lies below it
  call->callerFrame = &marker;
  call->result = (*call->call)();
  return nullptr;
}

// While ran is false no thread was run, and the other two fields are only their defaults.
struct StackUse {
  bool ran = false;
  std::int32_t result = -1;
  std::size_t bytes = 0;
};

// Relies on a stack that grows towards lower addresses: the guard takes the low end of the
// mapping, the stack the rest, and the lowest byte that lost its paint marks the deepest write.
StackUse RunOnSmallStack(const std::function<std::int32_t()>& call) {
  StackUse use;
  // pthread_attr_setstack refuses a size below PTHREAD_STACK_MIN, so a system with a larger
  // minimum gets that instead. With a minimum of 16384, 32768 stands.
  const std::size_t stackBytes = std::max<std::size_t>(kStackBytes, static_cast<std::size_t>(PTHREAD_STACK_MIN));
  const std::size_t mappingBytes = kGuardBytes + stackBytes;
  void* mapping =
      mmap(nullptr, mappingBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) return use;
  auto* stack = static_cast<std::uint8_t*>(mapping) + kGuardBytes;
  pthread_attr_t attributes;
  ThreadCall threadCall{&call, -1, nullptr};
  pthread_t thread;
  // The guard must be closed before the thread starts. The attributes are destroyed only inside
  // this branch, since a failed mprotect leaves them uninitialised.
  if (mprotect(mapping, kGuardBytes, PROT_NONE) == 0 && pthread_attr_init(&attributes) == 0) {
    // Has to come before pthread_create, which may place the thread's own data at the top of this
    // memory. That data lies above the marker and is not counted.
    std::fill(stack, stack + stackBytes, kPaint);
    if (pthread_attr_setstack(&attributes, stack, stackBytes) == 0 &&
        pthread_create(&thread, &attributes, RunOnThisStack, &threadCall) == 0) {
      // Only after the join are the result and the paint final, and the mapping free to be
      // unmapped.
      pthread_join(thread, nullptr);
      const std::uint8_t* deepest = std::find_if(stack, stack + stackBytes, [](std::uint8_t b) { return b != kPaint; });
      const auto* frame = const_cast<const std::uint8_t*>(threadCall.callerFrame);
      // With the deepest write at offset 20000 and the marker at 31000, the use is 11000 bytes.
      // The comparison keeps the unsigned difference from wrapping when no changed byte lies below
      // the marker.
      use = {true, threadCall.result, frame > deepest ? static_cast<std::size_t>(frame - deepest) : 0};
    }
    pthread_attr_destroy(&attributes);
  }
  munmap(mapping, mappingBytes);
  return use;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes NoisyFile(const std::string& header, std::size_t rasterBytes) {
  Bytes file = Text(header);
  // Repeatable bytes that don't simply recur every 256: index 0 gives 0, while index 256 gives 1
  // through the added i / 251.
  for (std::size_t i = 0; i < rasterBytes; ++i) file.push_back(static_cast<std::uint8_t>(i * 131 + i / 251));
  return file;
}

using Stack = ModuleTest;

TEST_F(Stack, EveryExportUsesAtMost16KiBOfItsCallersStack) {
  std::string plainSamples;
  for (int i = 0; i < 300 * 200 * 3; ++i) plainSamples += std::to_string(i % 256) + (i % 9 == 8 ? "\n" : " ");
  struct Decoded {
    const char* name;
    Bytes file;
  };
  // The P4 rows are 200000 / 8 = 25000 bytes, more than the allowance by themselves. Two files end
  // early yet must decode with ResultOk: the P6 1000 one has 5000 of its 900000 raster bytes, the
  // P1 one 30005 of 60000 digits.
  const Decoded decodes[] = {
      {"decode P6 255", NoisyFile("P6 700 500 255\n", 700 * 500 * 3)},
      {"decode P4, long lines", NoisyFile("P4 200000 3\n", 25000 * 3)},
      {"decode P5, page-long lines", NoisyFile("P5 4096 300 255\n", 4096 * 300)},
      {"decode P5 65535", NoisyFile("P5 500 300 65535\n", 500 * 300 * 2)},
      {"decode P6 1000, cut short", NoisyFile("P6 500 300 1000\n", 5000)},
      {"decode P3 plain", Text("P3 300 200 255\n" + plainSamples)},
      {"decode P1 plain", Text("P1 300 200\n" + std::string(30000, '1') + "0 1 0 # comment\n1 0")},
  };
  // The host's pixels and palettes for saving: every depth the encoder takes.
  const Bytes hostPixels(BufferSize(640, 480, 32), 0x5C);
  Bytes greyPalette(256 * 3);
  for (std::size_t i = 0; i < greyPalette.size(); ++i) greyPalette[i] = static_cast<std::uint8_t>(i / 3);

  struct Call {
    std::string name;
    std::function<std::int32_t()> call;
    std::int32_t expected;
  };
  // The lambdas hold references to locals of this test and run only in the last loop, so what they
  // capture must stay in place until then.
  std::vector<Call> calls;
  PlugInInfo plugInInfo{};
  plugInInfo.interfaceVersion = kPlugInInterfaceVersion;
  Utf16Char files[64];
  const Bytes recognised = BytesOf("P6 1 1 255\n\x01\x02\x03");
  calls.push_back({"Dll_GetPlugInInfo", [&] { return module.getPlugInInfo(&plugInInfo); }, 1});
  calls.push_back({"Dll_GetPlugInFiles", [&] { return module.getPlugInFiles(files, 64); }, 1});
  calls.push_back({"Dll_IsFormat", [&] { return module.isFormat(recognised.data(), 0, recognised.size()); }, 1});
  calls.push_back({"Dll_DecodeFormatPreview", [&] { return module.decodeFormatPreview(); }, ResultNotSupported});
  std::vector<HostPath> paths;
  std::vector<FormatInfo> records;
  std::vector<Bytes> buffers;
  // Without these reserves a later push_back could move the elements and leave earlier lambdas
  // with dangling references.
  paths.reserve(std::size(decodes));
  records.reserve(std::size(decodes));
  buffers.reserve(std::size(decodes));
  for (const Decoded& d : decodes) {
    paths.push_back(WriteTestFile(u"decoded-" + std::u16string(1, char16_t(u'a' + paths.size())) + u".pnm", d.file));
    // Decoding first on the ordinary stack proves the file good and supplies the record and buffer
    // size for the measured call.
    const HostDecoded reference = QueryAndDecode(paths.back());
    ASSERT_EQ(reference.decodeResult, ResultOk) << d.name;
    records.push_back(reference.info);
    buffers.emplace_back(reference.pixels.size(), kHostPixelFill);
    const HostPath& path = paths.back();
    FormatInfo& record = records.back();
    Bytes& buffer = buffers.back();
    calls.push_back({std::string("Dll_GetFormatInfo, ") + d.name,
                     [this, &path] {
                       // This record sits below the marker, so its size counts towards the
                       // export's figure.
                       FormatInfo info = HostRecord();
                       return module.getFormatInfo(path.c_str(), &info);
                     },
                     ResultOk});
    calls.push_back({std::string("Dll_DecodeFormat, ") + d.name,
                     [this, &path, &record, &buffer, &greyPalette] {
                       return module.decodeFormat(path.c_str(), &record, buffer.data(), greyPalette.data());
                     },
                     ResultOk});
  }
  const HostPath saved = TestPath(u"saved.pnm");
  std::vector<FormatInfo> saveRecords;
  // Filled completely before the next loop takes references to the elements, as growth would move
  // them.
  for (std::int32_t bpp : {1, 4, 8, 16, 24, 32}) saveRecords.push_back(HostRecord(640, 480, bpp));
  for (const FormatInfo& record : saveRecords)
    calls.push_back({"Dll_EncodeFormat, " + std::to_string(record.bitsPerPixel) + " bits",
                     [this, &saved, &record, &hostPixels, &greyPalette] {
                       return module.encodeFormat(saved.c_str(), &record, hostPixels.data(), greyPalette.data());
                     },
                     ResultOk});

  std::size_t most = 0;
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    const StackUse use = RunOnSmallStack(c.call);
    ASSERT_TRUE(use.ran) << "cannot run a thread on a stack of our own";
    EXPECT_EQ(use.result, c.expected);
    if (!kInstrumented) {
      EXPECT_LE(use.bytes, kAllowedBytes);
    }
    std::printf("  %-40s %6zu bytes of stack\n", c.name.c_str(), use.bytes);
    most = std::max(most, use.bytes);
  }
  RecordProperty("most_stack_bytes", std::to_string(most));
  std::printf("  the most any export used: %zu bytes\n", most);
}

}  // namespace
