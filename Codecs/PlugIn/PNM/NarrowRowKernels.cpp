// Narrow lines into rows of four bytes: the portable loop and the block
// kernels side by side, each block of rows one shuffle of the lines that
// end where the block's last line ends.
#include "NarrowRowKernels.h"

#include <algorithm>

// As in RowKernels.cpp: PNM_PORTABLE_KERNELS builds the portable path on x86 too.
#if defined(__x86_64__) && !defined(PNM_PORTABLE_KERNELS)
#include <immintrin.h>
#define PNM_HAVE_X86_KERNELS 1
#endif

namespace {

// Row j (from `out` up) takes line count - 1 - j: the rows from `first` up
// to `last`, one at a time.
template <std::size_t rowBytes>
void CopyRowsPortable(std::uint8_t* out, const std::uint8_t* in, const NarrowLines& lines, std::size_t first,
                      std::size_t last, std::size_t count) {
  const std::size_t lineBytes = lines.lineBytes;
  const std::uint8_t* line = in + (count - first) * lineBytes;
  std::uint8_t* row = out + first * kNarrowRowBytes;
  for (std::size_t j = first; j < last; ++j, row += kNarrowRowBytes) {
    line -= lineBytes;
    for (std::size_t k = 0; k < rowBytes; ++k) row[k] = line[lines.source[k]];
  }
}

void CopyRowsPortable(std::uint8_t* out, const std::uint8_t* in, const NarrowLines& lines, std::size_t first,
                      std::size_t last, std::size_t count) {
  if (lines.rowBytes == 1) return CopyRowsPortable<1>(out, in, lines, first, last, count);
  if (lines.rowBytes == 2) return CopyRowsPortable<2>(out, in, lines, first, last, count);
  CopyRowsPortable<3>(out, in, lines, first, last, count);
}

#if defined(PNM_HAVE_X86_KERNELS)

constexpr std::size_t kCacheLine = 64;

// The rows before the first that starts a cache line, which the block
// kernels then begin at, so that each block is one line of rows, loaded and
// stored whole; none when no row starts a line (rows not 4-byte aligned).
std::size_t RowsBeforeCacheLine(const std::uint8_t* out, std::size_t count) {
  const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(out) % kCacheLine;
  if (misalignment % kNarrowRowBytes != 0) return 0;
  return std::min(count, (kCacheLine - misalignment) % kCacheLine / kNarrowRowBytes);
}

// The rows this many bytes ahead are asked for while a block is merged: the
// processor's own prefetch stops at every 4 KiB page, and each block waits
// on its rows' old bytes from memory (figures in docs/performance.md, Plain
// bitmaps and one-pixel-wide rasters).
constexpr std::size_t kRowPrefetchBytes = 8 * 1024;

// Asks for the row kRowPrefetchBytes past row j, or for the last row near the end.
void PrefetchRowsAhead(const std::uint8_t* out, std::size_t j, std::size_t count) {
  const std::size_t ahead = std::min(j * kNarrowRowBytes + kRowPrefetchBytes, count * kNarrowRowBytes - 1);
  _mm_prefetch(reinterpret_cast<const char*>(out + ahead), _MM_HINT_T0);
}

// The shuffle of a block of `rows` rows from `loaded` bytes that end at its
// lines' end: row r of the block takes the block's line rows - 1 - r.
// Bytes past a row's line take `unused` (-128: a zero byte).
struct BlockShuffle {
  std::uint8_t index[64];
  std::uint8_t keep[64];  // 0xFF for the fill bytes, which keep their old value
  std::uint64_t rowMask;  // bit b set for the bytes a line writes
};

BlockShuffle MakeBlockShuffle(const NarrowLines& lines, std::size_t rows, std::uint8_t unused, std::size_t loaded) {
  BlockShuffle shuffle{};
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t k = 0; k < kNarrowRowBytes; ++k) {
      const std::size_t b = r * kNarrowRowBytes + k;
      const bool written = k + 1 < kNarrowRowBytes && k < lines.rowBytes;
      const std::size_t from = loaded - rows * lines.lineBytes + (rows - 1 - r) * lines.lineBytes;
      shuffle.index[b] = written ? static_cast<std::uint8_t>(from + lines.source[k]) : unused;
      shuffle.keep[b] = written ? 0x00 : 0xFF;
      if (written) shuffle.rowMask |= std::uint64_t{1} << b;
    }
  return shuffle;
}

constexpr std::uint8_t kZeroByte = 0x80;

// Four rows from the 16 bytes that end where their lines end.
__attribute__((target("ssse3"))) std::size_t CopyRowsSsse3(std::uint8_t* out, const std::uint8_t* in,
                                                           const NarrowLines& lines, std::size_t first,
                                                           std::size_t count) {
  const BlockShuffle shuffle = MakeBlockShuffle(lines, 4, kZeroByte, 16);
  const __m128i index = _mm_loadu_si128(reinterpret_cast<const __m128i*>(shuffle.index));
  const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(shuffle.keep));
  std::size_t j = first;
  for (; j + 4 <= count && (count - j) * lines.lineBytes >= 16; j += 4) {
    const __m128i source = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + (count - j) * lines.lineBytes - 16));
    auto* target = reinterpret_cast<__m128i*>(out + j * kNarrowRowBytes);
    const __m128i old = _mm_loadu_si128(target);
    _mm_storeu_si128(target, _mm_or_si128(_mm_and_si128(old, keep), _mm_shuffle_epi8(source, index)));
  }
  return j;
}

// Eight rows: each 128-bit lane is the four-row block, from its own 16 bytes.
__attribute__((target("avx2"))) std::size_t CopyRowsAvx2(std::uint8_t* out, const std::uint8_t* in,
                                                         const NarrowLines& lines, std::size_t first,
                                                         std::size_t count) {
  const BlockShuffle shuffle = MakeBlockShuffle(lines, 4, kZeroByte, 16);
  const __m256i index = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(shuffle.index)));
  const __m256i keep = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(shuffle.keep)));
  const std::size_t lineBytes = lines.lineBytes;
  std::size_t j = first;
  for (; j + 8 <= count && (count - j - 4) * lineBytes >= 16; j += 8) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + (count - j) * lineBytes - 16));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + (count - j - 4) * lineBytes - 16));
    const __m256i source = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
    PrefetchRowsAhead(out, j, count);
    auto* target = reinterpret_cast<__m256i*>(out + j * kNarrowRowBytes);
    const __m256i old = _mm256_loadu_si256(target);
    _mm256_storeu_si256(target, _mm256_or_si256(_mm256_and_si256(old, keep), _mm256_shuffle_epi8(source, index)));
  }
  return j;
}

// The `loadBytes` bytes that end at `end`, in the low bytes of a vector
// (the rest undefined).
template <std::size_t loadBytes>
__attribute__((target("avx512f"))) __m512i LoadEndingAt(const std::uint8_t* end) {
  if constexpr (loadBytes == 16)
    return _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16)));
  if constexpr (loadBytes == 32)
    return _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(end - 32)));
  return _mm512_loadu_si512(end - 64);
}

// Sixteen rows from the `loadBytes` bytes that end where their lines end,
// one permute merged into the rows' old bytes and stored whole: a store
// with a byte mask instead ran a quarter slower into rows not in the cache.
template <std::size_t loadBytes>
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t CopyRowsAvx512VbmiLoading(
    std::uint8_t* out, const std::uint8_t* in, const NarrowLines& lines, std::size_t first, std::size_t count) {
  const BlockShuffle shuffle = MakeBlockShuffle(lines, 16, 0, loadBytes);
  const __m512i index = _mm512_loadu_si512(shuffle.index);
  const auto rowMask = static_cast<__mmask64>(shuffle.rowMask);
  const std::size_t lineBytes = lines.lineBytes;
  std::size_t j = first;
  for (; j + 16 <= count && (count - j) * lineBytes >= loadBytes; j += 16) {
    const __m512i source = LoadEndingAt<loadBytes>(in + (count - j) * lineBytes);
    PrefetchRowsAhead(out, j, count);
    std::uint8_t* target = out + j * kNarrowRowBytes;
    const __m512i old = _mm512_loadu_si512(target);
    _mm512_storeu_si512(target, _mm512_mask_permutexvar_epi8(old, rowMask, index, source));
  }
  return j;
}

// The block's lines loaded no wider than they are: 64 bytes loaded for 16
// one-byte lines cross a cache line three times in four.
std::size_t CopyRowsAvx512Vbmi(std::uint8_t* out, const std::uint8_t* in, const NarrowLines& lines, std::size_t first,
                               std::size_t count) {
  if (lines.lineBytes == 1) return CopyRowsAvx512VbmiLoading<16>(out, in, lines, first, count);
  if (lines.lineBytes == 2) return CopyRowsAvx512VbmiLoading<32>(out, in, lines, first, count);
  return CopyRowsAvx512VbmiLoading<64>(out, in, lines, first, count);
}

#endif

}  // namespace

NarrowRowKernel NarrowRowKernelFor(InstructionSet set) {
  switch (set) {
    case InstructionSet::Avx512Vbmi: return NarrowRowKernel::Avx512Vbmi;
    case InstructionSet::Avx2: return NarrowRowKernel::Avx2;
    case InstructionSet::Ssse3: return NarrowRowKernel::Ssse3;
    case InstructionSet::Scalar:
    case InstructionSet::Sse2: break;
  }
  return NarrowRowKernel::Portable;
}

const char* NarrowRowKernelName(NarrowRowKernel kernel) {
  switch (kernel) {
    case NarrowRowKernel::Portable: return "portable";
    case NarrowRowKernel::Ssse3: return "SSSE3";
    case NarrowRowKernel::Avx2: return "AVX2";
    case NarrowRowKernel::Avx512Vbmi: return "AVX-512 VBMI";
  }
  return "?";
}

NarrowLines NarrowByteLines(std::size_t lineBytes) {
  return NarrowLines{static_cast<std::uint8_t>(lineBytes), static_cast<std::uint8_t>(lineBytes), {0, 1, 2}};
}

NarrowLines NarrowPixelLines() { return NarrowLines{3, 3, {2, 1, 0}}; }

NarrowLines NarrowHighByteLines(std::size_t samples) {
  return NarrowLines{static_cast<std::uint8_t>(2 * samples), static_cast<std::uint8_t>(samples), {0, 2, 4}};
}

bool AreNarrowLines(std::size_t stride, std::size_t lineBytes, std::size_t rowBytes) {
  return stride == kNarrowRowBytes && rowBytes >= 1 && rowBytes < kNarrowRowBytes && lineBytes <= kNarrowRowBytes;
}

void CopyNarrowLinesIntoRows(std::uint8_t* out, const std::uint8_t* in, const NarrowLines& lines, std::size_t count) {
  std::size_t done = 0;
#if defined(PNM_HAVE_X86_KERNELS)
  const NarrowRowKernel kernel = NarrowRowKernelFor(ActiveInstructionSet());
  if (kernel != NarrowRowKernel::Portable) {
    done = RowsBeforeCacheLine(out, count);
    CopyRowsPortable(out, in, lines, 0, done, count);
  }
  if (kernel == NarrowRowKernel::Avx512Vbmi) done = CopyRowsAvx512Vbmi(out, in, lines, done, count);
  if (kernel >= NarrowRowKernel::Avx2) done = CopyRowsAvx2(out, in, lines, done, count);
  if (kernel >= NarrowRowKernel::Ssse3) done = CopyRowsSsse3(out, in, lines, done, count);
#endif
  CopyRowsPortable(out, in, lines, done, count, count);
}
