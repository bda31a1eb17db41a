#include "InstructionSet.h"

#include <algorithm>
#include <atomic>

// As in RowKernels.cpp: PNM_PORTABLE_KERNELS builds the portable path on x86
// too, so that it is compiled and tested where the vectors would be chosen.
#if defined(__x86_64__) && !defined(PNM_PORTABLE_KERNELS)
#include <cpuid.h>
#define PNM_HAVE_X86_KERNELS 1
#endif

namespace {

#if defined(PNM_HAVE_X86_KERNELS)

// The register state the system saves on a switch: SSE (bit 1) and the
// upper halves of the 256-bit registers (bit 2) must both be there.
bool SystemSavesYmmState() {
  unsigned low = 0;
  unsigned high = 0;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (low & 6u) == 6u;
}

// The same for the 512-bit registers: also the mask registers (bit 5) and
// the upper halves and upper sixteen of the 512-bit ones (bits 6 and 7).
bool SystemSavesZmmState() {
  unsigned low = 0;
  unsigned high = 0;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (low & 0xE6u) == 0xE6u;
}

// cpuid directly rather than the compiler's cached check, whose
// initialisation a DLL linked with mingw-w64 need not have run.
InstructionSet AskProcessor() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_SSSE3) == 0) return InstructionSet::Sse2;
  const bool avx = (c & bit_AVX) != 0 && (c & bit_OSXSAVE) != 0 && SystemSavesYmmState();
  if (!avx || __get_cpuid_count(7, 0, &a, &b, &c, &d) == 0 || (b & bit_AVX2) == 0) return InstructionSet::Ssse3;
  const bool vbmi = (b & bit_AVX512F) != 0 && (b & bit_AVX512BW) != 0 && (c & bit_AVX512VBMI) != 0;
  return vbmi && SystemSavesZmmState() ? InstructionSet::Avx512Vbmi : InstructionSet::Avx2;
}

#else

InstructionSet AskProcessor() { return InstructionSet::Scalar; }

#endif

// The processor's answer and the set in use, asked on first use. Plain
// atomics, constant-initialised, rather than function-local statics: under
// mingw-w64's thread model taking a static's guard allocates, and the
// first export call must give a code even when memory is gone. Two threads
// that ask at once get the same answer, so either may store it.
constexpr auto kNotAsked = static_cast<InstructionSet>(-1);
std::atomic<InstructionSet> detectedSet{kNotAsked};
std::atomic<InstructionSet> activeSet{kNotAsked};

}  // namespace

InstructionSet DetectedInstructionSet() {
  InstructionSet detected = detectedSet.load(std::memory_order_relaxed);
  if (detected != kNotAsked) return detected;
  detected = AskProcessor();
  detectedSet.store(detected, std::memory_order_relaxed);
  return detected;
}

// A set a test chose first is kept: only the sentinel gives way.
InstructionSet ActiveInstructionSet() {
  InstructionSet active = activeSet.load(std::memory_order_relaxed);
  if (active != kNotAsked) return active;
  const InstructionSet detected = DetectedInstructionSet();
  return activeSet.compare_exchange_strong(active, detected, std::memory_order_relaxed) ? detected : active;
}

InstructionSet UseInstructionSetForTesting(InstructionSet wanted) {
  const InstructionSet used = std::min(wanted, DetectedInstructionSet());
  activeSet.store(used, std::memory_order_relaxed);
  return used;
}
