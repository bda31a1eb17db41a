// The plain kernels: the loops that read the decimal samples of plain
// graymaps and pixmaps (P2, P3) straight out of the read-ahead, many at a
// time.
//
// The portable path is the one-number-at-a-time SWAR loop. On x86 the SSSE3,
// AVX2 and AVX-512 (VBMI2) kernels take vectors of 16, 32 or 64 bytes: they
// classify the bytes into digit and white-space masks, compute for every
// byte the sample it would end if it were a number's terminator (a digit's
// weight is its distance to that end), and pack the samples of the real
// terminators with a shuffle table, or one compress with AVX-512; the two
// narrower kernels choose the ends of two vectors at once. After
// W. Mula, "Parsing series of integers with SIMD" (2018), and D. Lemire,
// "Parsing integers quickly with AVX-512" (2023). No kernel uses the bit
// extract and deposit instructions, which some processors run slowly.
//
// Every kernel stops before whatever it does not take (a comment, a sign, a
// number longer than it converts, any other byte, a number the text cuts):
// the caller's exact reader takes that one number and calls again. What the
// kernels take they read exactly as that reader would.
#pragma once

#include <cstddef>
#include <cstdint>

// The kernels, each chosen only where the processor runs it.
enum class PlainKernel { Portable, Ssse3, Avx2, Avx512Vbmi2 };

// The kernel in use: the widest the processor runs, asked once, unless a
// test chose another.
PlainKernel ActivePlainKernel();

// For the tests only: use `wanted`, or the widest kernel below it that the
// processor runs; returns the kernel now in use.
PlainKernel UsePlainKernelForTesting(PlainKernel wanted);

// The kernel's name, for the tests' and the benchmark's messages.
const char* PlainKernelName(PlainKernel kernel);

// What a run of the kernel took.
struct PlainRun {
  std::size_t consumed;  // bytes of text, ending just after a number's terminator (or white space)
  std::size_t stored;    // samples stored
};

// Reads up to `count` plain samples from the `bytes` bytes of text at `text`
// (white space, then digits ended by one white-space byte, each number
// wholly in the text) and stores each as its low 8 bits after a logical
// right shift by `shift` (at most 24). `previous` becomes the last number
// read, as read; it is left alone when none was. Stops early where the
// exact reader must take the next number.
PlainRun ReadPlainSamples(const std::uint8_t* text, std::size_t bytes, std::uint32_t shift, std::uint8_t* out,
                          std::size_t count, std::uint32_t& previous);
