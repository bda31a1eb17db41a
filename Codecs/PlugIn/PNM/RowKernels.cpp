// The row kernels, scalar and vector side by side, and the one choice among them.
#include "RowKernels.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "NarrowRowKernels.h"
#include "Platform.h"

// PNM_PORTABLE_KERNELS builds the portable path on x86 too, so that it is
// compiled and tested where the vector kernels would be chosen.
#if defined(__x86_64__) && !defined(PNM_PORTABLE_KERNELS)
#include <immintrin.h>
#define PNM_HAVE_X86_KERNELS 1
#endif

// Every vector helper that takes or returns vectors is inlined into its
// loop: a 32- or 64-byte vector passed through the stack would need an
// alignment that the Windows stack does not promise.
#define PNM_SSSE3 __attribute__((target("ssse3"), always_inline)) inline
#define PNM_AVX2 __attribute__((target("avx2"), always_inline)) inline
#define PNM_AVX512_VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi"), always_inline)) inline

namespace {

// ---- Where streaming stores go ------------------------------------------------

// Streaming stores fill whole cache lines only; a row's partial first and
// last lines take ordinary stores. A line that streaming stores have half
// filled and ordinary ones then finish (the next row's first bytes, say)
// costs a partial write to memory and a read back (figures in
// docs/performance.md, The constants' measurements).
constexpr std::size_t kCacheLine = 64;

std::size_t Misalignment(const std::uint8_t* out) { return reinterpret_cast<std::uintptr_t>(out) % kCacheLine; }

#if defined(PNM_HAVE_X86_KERNELS)
// The bytes before the first whole line; only the vector copies stream.
std::size_t HeadBytes(const std::uint8_t* out, std::size_t count) {
  return std::min(count, (kCacheLine - Misalignment(out)) % kCacheLine);
}

// The bytes of a byte row that take ordinary stores before its streamed
// lines: those before the first whole line, and the whole first line of a
// row that begins on one. Rows streamed whole one after another ran slower
// than rows that begin off a line, by up to a sixth for 1 KiB rows (figures
// in docs/performance.md, The constants' measurements, kCacheLine).
std::size_t OrdinaryHeadBytes(const std::uint8_t* out, std::size_t count) {
  const std::size_t head = HeadBytes(out, count);
  return head == 0 && count >= 2 * kCacheLine ? kCacheLine : head;
}
#endif

// The same in 3-byte pixels: 3 is invertible modulo 64 (3 * 43 = 129), so
// at most 63 of them. Whole lines then come 64 pixels (three lines) at a time.
std::size_t HeadPixels(const std::uint8_t* out, std::size_t count) {
  return std::min(count, (kCacheLine - Misalignment(out)) * 43 % kCacheLine);
}
constexpr std::size_t kLinePixels = 64;

// The pixels of one block of a set's widest red-blue kernel; 0 for none.
std::size_t SwapBlockPixels(InstructionSet set) {
  if (set == InstructionSet::Avx512Vbmi) return 64;
  if (set == InstructionSet::Avx2) return 32;
  return set == InstructionSet::Ssse3 ? 16 : 0;
}

// The one split of a row of `count` 3-byte pixels among the widest kernel
// of `set` and the general path. `blocks(first, n, stores)` runs the
// kernel's blocks on pixels first..first+n-1 and returns the pixels it did;
// `rest(first, n)` runs the general path with ordinary stores. With
// ordinary stores a row of separate buffers starts and ends with one
// unaligned block instead of pixel by pixel: the few pixels both blocks
// write get the same bytes twice. With streaming stores the partial lines
// at either end take ordinary ones.
template <typename Blocks, typename Rest>
void SplitPixelRow(InstructionSet set, const std::uint8_t* out, std::size_t count, RowStores stores, Blocks blocks,
                   Rest rest) {
  const std::size_t block = SwapBlockPixels(set);
  if (block == 0 || count < block) {
    rest(0, count);
    return;
  }
  if (stores == RowStores::Streaming) {
    const std::size_t head = HeadPixels(out, count);
    const std::size_t lines = (count - head) / kLinePixels * kLinePixels;
    rest(0, head);
    blocks(head, lines, RowStores::Streaming);
    rest(head + lines, count - head - lines);
    return;
  }
  if (blocks(0, count, RowStores::Cached) < count) blocks(count - block, block, RowStores::Cached);
}

// ---- Copying bytes ---------------------------------------------------------------

#if defined(PNM_HAVE_X86_KERNELS)

// `out` is 16-byte aligned.
void CopyStreamingSse2(std::uint8_t* out, const std::uint8_t* in, std::size_t count) {
  for (; count >= 64; count -= 64, in += 64, out += 64) {
    const auto* source = reinterpret_cast<const __m128i*>(in);
    auto* target = reinterpret_cast<__m128i*>(out);
    const __m128i v0 = _mm_loadu_si128(source);
    const __m128i v1 = _mm_loadu_si128(source + 1);
    const __m128i v2 = _mm_loadu_si128(source + 2);
    const __m128i v3 = _mm_loadu_si128(source + 3);
    _mm_stream_si128(target, v0);
    _mm_stream_si128(target + 1, v1);
    _mm_stream_si128(target + 2, v2);
    _mm_stream_si128(target + 3, v3);
  }
  for (; count >= 16; count -= 16, in += 16, out += 16)
    _mm_stream_si128(reinterpret_cast<__m128i*>(out), _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
  std::memcpy(out, in, count);
}

// `out` is 32-byte aligned.
__attribute__((target("avx2"))) void CopyStreamingAvx2(std::uint8_t* out, const std::uint8_t* in, std::size_t count) {
  for (; count >= 128; count -= 128, in += 128, out += 128) {
    const auto* source = reinterpret_cast<const __m256i*>(in);
    auto* target = reinterpret_cast<__m256i*>(out);
    const __m256i v0 = _mm256_loadu_si256(source);
    const __m256i v1 = _mm256_loadu_si256(source + 1);
    const __m256i v2 = _mm256_loadu_si256(source + 2);
    const __m256i v3 = _mm256_loadu_si256(source + 3);
    _mm256_stream_si256(target, v0);
    _mm256_stream_si256(target + 1, v1);
    _mm256_stream_si256(target + 2, v2);
    _mm256_stream_si256(target + 3, v3);
  }
  for (; count >= 32; count -= 32, in += 32, out += 32)
    _mm256_stream_si256(reinterpret_cast<__m256i*>(out), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)));
  std::memcpy(out, in, count);
}

#endif

// ---- The red-blue swap -----------------------------------------------------------

void CopySwappingScalar(std::uint8_t* out, const std::uint8_t* in, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i, in += 3, out += 3) {
    const std::uint8_t red = in[0];
    out[0] = in[2];
    out[1] = in[1];
    out[2] = red;
  }
}

#if defined(PNM_HAVE_X86_KERNELS)

// Sixteen packed 24-bit pixels in three vectors, pixel after pixel.
struct SixteenPixels {
  __m128i v0, v1, v2;
};

PNM_SSSE3 SixteenPixels LoadSixteen(const std::uint8_t* in) {
  const auto* source = reinterpret_cast<const __m128i*>(in);
  return {_mm_loadu_si128(source), _mm_loadu_si128(source + 1), _mm_loadu_si128(source + 2)};
}

// Each output vector is a byte shuffle of its own input plus the one or two
// bytes of pixels that straddle into the neighbouring vector (-128 selects
// a zero byte).
PNM_SSSE3 SixteenPixels SwapRedBlueSixteen(const SixteenPixels& in) {
  constexpr char Z = -128;
  const __m128i own0 = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, Z);
  const __m128i from1To0 = _mm_setr_epi8(Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, 1);
  const __m128i own1 = _mm_setr_epi8(0, Z, 4, 3, 2, 7, 6, 5, 10, 9, 8, 13, 12, 11, Z, 15);
  const __m128i from0To1 = _mm_setr_epi8(Z, 15, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z);
  const __m128i from2To1 = _mm_setr_epi8(Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, 0, Z);
  const __m128i own2 = _mm_setr_epi8(Z, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13);
  const __m128i from1To2 = _mm_setr_epi8(14, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z);
  return SixteenPixels{_mm_or_si128(_mm_shuffle_epi8(in.v0, own0), _mm_shuffle_epi8(in.v1, from1To0)),
                       _mm_or_si128(_mm_shuffle_epi8(in.v1, own1),
                                    _mm_or_si128(_mm_shuffle_epi8(in.v0, from0To1), _mm_shuffle_epi8(in.v2, from2To1))),
                       _mm_or_si128(_mm_shuffle_epi8(in.v2, own2), _mm_shuffle_epi8(in.v1, from1To2))};
}

// With streaming stores, which bypass the cache, `out` is 16-byte aligned.
template <bool streaming>
PNM_SSSE3 void StoreSixteen(std::uint8_t* out, const SixteenPixels& pixels) {
  auto* target = reinterpret_cast<__m128i*>(out);
  if constexpr (streaming) {
    _mm_stream_si128(target, pixels.v0);
    _mm_stream_si128(target + 1, pixels.v1);
    _mm_stream_si128(target + 2, pixels.v2);
  } else {
    _mm_storeu_si128(target, pixels.v0);
    _mm_storeu_si128(target + 1, pixels.v1);
    _mm_storeu_si128(target + 2, pixels.v2);
  }
}

// Thirty-two pixels as two blocks of sixteen, block A in the low lanes and
// block B in the high ones, so that the in-lane shuffles of the 16-pixel
// swap serve both blocks at once.
struct ThirtyTwoPixels {
  __m256i v0, v1, v2;
};

// 96 bytes in memory order are A0 A1 | A2 B0 | B1 B2 (16 bytes each).
PNM_AVX2 ThirtyTwoPixels LanesFromMemoryOrder(__m256i m0, __m256i m1, __m256i m2) {
  return {_mm256_blend_epi32(m0, m1, 0xF0), _mm256_permute2x128_si256(m0, m2, 0x21), _mm256_blend_epi32(m1, m2, 0xF0)};
}

PNM_AVX2 ThirtyTwoPixels LoadThirtyTwo(const std::uint8_t* in) {
  const auto* source = reinterpret_cast<const __m256i*>(in);
  return LanesFromMemoryOrder(_mm256_loadu_si256(source), _mm256_loadu_si256(source + 1),
                              _mm256_loadu_si256(source + 2));
}

PNM_AVX2 __m256i BothLanes(__m128i lane) { return _mm256_broadcastsi128_si256(lane); }

PNM_AVX2 ThirtyTwoPixels SwapRedBlueThirtyTwo(const ThirtyTwoPixels& in) {
  constexpr char Z = -128;
  const __m256i own0 = BothLanes(_mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, Z));
  const __m256i from1To0 = BothLanes(_mm_setr_epi8(Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, 1));
  const __m256i own1 = BothLanes(_mm_setr_epi8(0, Z, 4, 3, 2, 7, 6, 5, 10, 9, 8, 13, 12, 11, Z, 15));
  const __m256i from0To1 = BothLanes(_mm_setr_epi8(Z, 15, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z));
  const __m256i from2To1 = BothLanes(_mm_setr_epi8(Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, 0, Z));
  const __m256i own2 = BothLanes(_mm_setr_epi8(Z, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13));
  const __m256i from1To2 = BothLanes(_mm_setr_epi8(14, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z));
  return ThirtyTwoPixels{
      _mm256_or_si256(_mm256_shuffle_epi8(in.v0, own0), _mm256_shuffle_epi8(in.v1, from1To0)),
      _mm256_or_si256(_mm256_shuffle_epi8(in.v1, own1),
                      _mm256_or_si256(_mm256_shuffle_epi8(in.v0, from0To1), _mm256_shuffle_epi8(in.v2, from2To1))),
      _mm256_or_si256(_mm256_shuffle_epi8(in.v2, own2), _mm256_shuffle_epi8(in.v1, from1To2))};
}

// Back to memory order; with streaming stores `out` is 32-byte aligned.
template <bool streaming>
PNM_AVX2 void StoreThirtyTwo(std::uint8_t* out, const ThirtyTwoPixels& pixels) {
  const __m256i m0 = _mm256_permute2x128_si256(pixels.v0, pixels.v1, 0x20);
  const __m256i m1 = _mm256_blend_epi32(pixels.v2, pixels.v0, 0xF0);
  const __m256i m2 = _mm256_permute2x128_si256(pixels.v1, pixels.v2, 0x31);
  auto* target = reinterpret_cast<__m256i*>(out);
  if constexpr (streaming) {
    _mm256_stream_si256(target, m0);
    _mm256_stream_si256(target + 1, m1);
    _mm256_stream_si256(target + 2, m2);
  } else {
    _mm256_storeu_si256(target, m0);
    _mm256_storeu_si256(target + 1, m1);
    _mm256_storeu_si256(target + 2, m2);
  }
}

// Sixty-four pixels, 192 bytes, as three 64-byte outputs. Output byte p of
// the block comes from byte p + 2, p or p - 2 (red, green, blue), which for
// each output lies within 128 bytes of the block that two vectors hold: one
// two-source byte permute per output vector. The two vectors that straddle
// the loaded ones are put together in registers rather than loaded, each
// load of which would span two cache lines.
struct SixtyFourPixelSources {
  __m512i first, second, third, middleLow, middleHigh;
};

PNM_AVX512_VBMI SixtyFourPixelSources LoadSixtyFour(const std::uint8_t* in) {
  const __m512i first = _mm512_loadu_si512(in);
  const __m512i second = _mm512_loadu_si512(in + 64);
  const __m512i third = _mm512_loadu_si512(in + 128);
  // Bytes 32-95 and 96-159: the upper half of one vector, the lower of the
  // next (every lane selected, so the masked form's source is never used;
  // the plain form's undefined one trips a compiler warning).
  return {first, second, third, _mm512_mask_alignr_epi64(first, 0xFF, second, first, 4),
          _mm512_mask_alignr_epi64(second, 0xFF, third, second, 4)};
}

// The permute's indexes for the 64 output bytes from `outputStart` on,
// taken from the 128 bytes that start at `sourceStart` within the block.
struct SwapIndexes {
  std::uint8_t bytes[64];
};

constexpr SwapIndexes MakeSwapIndexes(int outputStart, int sourceStart) {
  SwapIndexes indexes{};
  for (int j = 0; j < 64; ++j) {
    const int p = outputStart + j;
    const int source = p % 3 == 0 ? p + 2 : p % 3 == 2 ? p - 2 : p;
    indexes.bytes[j] = static_cast<std::uint8_t>(source - sourceStart);
  }
  return indexes;
}

constexpr SwapIndexes kFirstOutput = MakeSwapIndexes(0, 0);
constexpr SwapIndexes kSecondOutput = MakeSwapIndexes(64, 32);
constexpr SwapIndexes kThirdOutput = MakeSwapIndexes(128, 64);

template <bool streaming>
PNM_AVX512_VBMI void StoreSixtyFour(std::uint8_t* out, __m512i v0, __m512i v1, __m512i v2) {
  if constexpr (streaming) {
    _mm512_stream_si512(reinterpret_cast<__m512i*>(out), v0);
    _mm512_stream_si512(reinterpret_cast<__m512i*>(out + 64), v1);
    _mm512_stream_si512(reinterpret_cast<__m512i*>(out + 128), v2);
  } else {
    _mm512_storeu_si512(out, v0);
    _mm512_storeu_si512(out + 64, v1);
    _mm512_storeu_si512(out + 128, v2);
  }
}

// `in` and `out` may be the same place: each block is loaded whole before
// it is stored. The pixels done are returned; the caller takes the rest.
template <bool streaming>
__attribute__((target("ssse3"))) std::size_t CopySwappingSsse3(std::uint8_t* out, const std::uint8_t* in,
                                                               std::size_t count) {
  std::size_t done = 0;
  for (; done + 16 <= count; done += 16, in += 48, out += 48)
    StoreSixteen<streaming>(out, SwapRedBlueSixteen(LoadSixteen(in)));
  return done;
}

template <bool streaming>
__attribute__((target("avx2"))) std::size_t CopySwappingAvx2(std::uint8_t* out, const std::uint8_t* in,
                                                             std::size_t count) {
  std::size_t done = 0;
  for (; done + 32 <= count; done += 32, in += 96, out += 96)
    StoreThirtyTwo<streaming>(out, SwapRedBlueThirtyTwo(LoadThirtyTwo(in)));
  return done;
}

// With streaming stores `out` is 64-byte aligned.
template <bool streaming>
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t CopySwappingAvx512Vbmi(std::uint8_t* out,
                                                                                          const std::uint8_t* in,
                                                                                          std::size_t count) {
  const __m512i first = _mm512_loadu_si512(kFirstOutput.bytes);
  const __m512i second = _mm512_loadu_si512(kSecondOutput.bytes);
  const __m512i third = _mm512_loadu_si512(kThirdOutput.bytes);
  std::size_t done = 0;
  for (; done + 64 <= count; done += 64, in += 192, out += 192) {
    const SixtyFourPixelSources s = LoadSixtyFour(in);
    StoreSixtyFour<streaming>(out, _mm512_permutex2var_epi8(s.first, first, s.second),
                              _mm512_permutex2var_epi8(s.middleLow, second, s.middleHigh),
                              _mm512_permutex2var_epi8(s.second, third, s.third));
  }
  return done;
}

// The pixels the widest kernel of `set` did.
template <bool streaming>
std::size_t CopySwappingVectors(InstructionSet set, std::uint8_t* out, const std::uint8_t* in, std::size_t count) {
  std::size_t done = 0;
  if (set == InstructionSet::Avx512Vbmi) {
    // A 64-byte store off a cache line's start spans two, which costs: the
    // pixels up to one go to the narrower kernels first (figures in
    // docs/performance.md, The constants' measurements, kCacheLine). A
    // streaming target is on one already.
    const std::size_t head = streaming ? 0 : HeadPixels(out, count);
    if (head != 0 && count - head >= 64) {
      const std::size_t narrow = CopySwappingVectors<false>(InstructionSet::Avx2, out, in, head);
      CopySwappingScalar(out + 3 * narrow, in + 3 * narrow, head - narrow);
      done = head;
    }
    done += CopySwappingAvx512Vbmi<streaming>(out + 3 * done, in + 3 * done, count - done);
  }
  // The narrower kernels only where a block of theirs is left: a short
  // row's calls cost more than its pixels.
  if (set >= InstructionSet::Avx2 && count - done >= 32)
    done += CopySwappingAvx2<streaming>(out + 3 * done, in + 3 * done, count - done);
  // Sixteen of the last pixels, should as many be left: the wider blocks'
  // 192 and 96 bytes keep a streaming target's alignment.
  if (set >= InstructionSet::Ssse3 && count - done >= 16)
    done += CopySwappingSsse3<streaming>(out + 3 * done, in + 3 * done, count - done);
  return done;
}

#else

template <bool streaming>
std::size_t CopySwappingVectors(InstructionSet, std::uint8_t*, const std::uint8_t*, std::size_t) {
  return 0;
}

#endif

// ---- Two-byte samples ------------------------------------------------------------

void ReduceScalar(const std::uint8_t* in, std::size_t count, SampleReduction reduction, std::uint8_t* out) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t value = ((std::uint32_t{in[2 * i]} << 8) | in[2 * i + 1]) & reduction.mask;
    out[i] = static_cast<std::uint8_t>(value >> reduction.shift);
  }
}

#if defined(PNM_HAVE_X86_KERNELS)

// With 16 significant bits the stored byte is each sample's first byte.
bool HasSixteenSignificantBits(SampleReduction reduction) { return reduction.mask == 0xFFFF && reduction.shift == 8; }

// Sixteen samples of 16 significant bits: each first byte is the low byte
// of its little-endian lane.
struct FirstBytesOfSixteen {
  __m128i operator()(const std::uint8_t* in) const {
    const __m128i lowBytes = _mm_set1_epi16(0x00FF);
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
    return _mm_packus_epi16(_mm_and_si128(a, lowBytes), _mm_and_si128(b, lowBytes));
  }
};

// Sixteen big-endian samples into lanes, masked, reduced to at most 255.
struct ReducedSixteen {
  __m128i laneMask, shift;
  __m128i operator()(const std::uint8_t* in) const {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
    a = _mm_or_si128(_mm_slli_epi16(a, 8), _mm_srli_epi16(a, 8));
    b = _mm_or_si128(_mm_slli_epi16(b, 8), _mm_srli_epi16(b, 8));
    a = _mm_srl_epi16(_mm_and_si128(a, laneMask), shift);
    b = _mm_srl_epi16(_mm_and_si128(b, laneMask), shift);
    return _mm_packus_epi16(a, b);
  }
};

ReducedSixteen MakeReducedSixteen(SampleReduction reduction) {
  return {_mm_set1_epi16(static_cast<short>(reduction.mask)), _mm_cvtsi32_si128(static_cast<int>(reduction.shift))};
}

// The 256-bit forms: sixteen samples per 32-byte load, reduced into 16-bit
// lanes; two such loads pack into 32 bytes with their halves interleaved
// lane by lane, which one 64-bit permute puts back in order.
struct SixteenLanesAvx2 {
  __m256i laneMask;
  __m128i shift;
  bool firstBytes;
};

PNM_AVX2 __m256i ReducedLanes(const std::uint8_t* in, const SixteenLanesAvx2& how) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  if (how.firstBytes) return _mm256_and_si256(a, _mm256_set1_epi16(0x00FF));
  const __m256i swapped = _mm256_or_si256(_mm256_slli_epi16(a, 8), _mm256_srli_epi16(a, 8));
  return _mm256_srl_epi16(_mm256_and_si256(swapped, how.laneMask), how.shift);
}

// Samples 0-15 of `first` then 0-15 of `second`, as bytes.
PNM_AVX2 __m256i PackInOrder(__m256i first, __m256i second) {
  return _mm256_permute4x64_epi64(_mm256_packus_epi16(first, second), 0xD8);
}

PNM_AVX2 SixteenLanesAvx2 MakeSixteenLanesAvx2(SampleReduction reduction) {
  return {_mm256_set1_epi16(static_cast<short>(reduction.mask)), _mm_cvtsi32_si128(static_cast<int>(reduction.shift)),
          HasSixteenSignificantBits(reduction)};
}

template <typename ReduceSixteen>
std::size_t ReduceSse2(const std::uint8_t* in, std::size_t count, ReduceSixteen reduce, std::uint8_t* out) {
  std::size_t done = 0;
  for (; done + 16 <= count; done += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done), reduce(in + 2 * done));
  return done;
}

std::size_t ReduceVectorsSse2(const std::uint8_t* in, std::size_t count, SampleReduction reduction, std::uint8_t* out) {
  if (HasSixteenSignificantBits(reduction)) return ReduceSse2(in, count, FirstBytesOfSixteen{}, out);
  return ReduceSse2(in, count, MakeReducedSixteen(reduction), out);
}

__attribute__((target("avx2"))) std::size_t ReduceVectorsAvx2(const std::uint8_t* in, std::size_t count,
                                                              SampleReduction reduction, std::uint8_t* out) {
  const SixteenLanesAvx2 how = MakeSixteenLanesAvx2(reduction);
  std::size_t done = 0;
  for (; done + 32 <= count; done += 32, in += 64)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done),
                        PackInOrder(ReducedLanes(in, how), ReducedLanes(in + 32, how)));
  return done;
}

// Sixteen pixels at a time: 48 samples reduced into three vectors, which
// are swapped in registers and stored once. With streaming stores `out` is
// 16-byte aligned.
template <bool streaming, typename ReduceSixteen>
__attribute__((target("ssse3"))) std::size_t ReduceSwappingSsse3(const std::uint8_t* in, std::size_t pixels,
                                                                 ReduceSixteen reduce, std::uint8_t* out) {
  std::size_t done = 0;
  for (; done + 16 <= pixels; done += 16, in += 96, out += 48)
    StoreSixteen<streaming>(out, SwapRedBlueSixteen({reduce(in), reduce(in + 32), reduce(in + 64)}));
  return done;
}

// Thirty-two pixels at a time, the two 16-pixel blocks in the two lanes:
// block A is samples 0-47 (bytes 0-95), block B samples 48-95.
template <bool streaming>
__attribute__((target("avx2"))) std::size_t ReduceSwappingAvx2(const std::uint8_t* in, std::size_t pixels,
                                                               SampleReduction reduction, std::uint8_t* out) {
  const SixteenLanesAvx2 how = MakeSixteenLanesAvx2(reduction);
  std::size_t done = 0;
  for (; done + 32 <= pixels; done += 32, in += 192, out += 96) {
    const ThirtyTwoPixels lanes{PackInOrder(ReducedLanes(in, how), ReducedLanes(in + 96, how)),
                                PackInOrder(ReducedLanes(in + 32, how), ReducedLanes(in + 128, how)),
                                PackInOrder(ReducedLanes(in + 64, how), ReducedLanes(in + 160, how))};
    StoreThirtyTwo<streaming>(out, SwapRedBlueThirtyTwo(lanes));
  }
  return done;
}

template <bool streaming>
std::size_t ReduceSwappingVectors(InstructionSet set, const std::uint8_t* in, std::size_t pixels,
                                  SampleReduction reduction, std::uint8_t* out) {
  if (set >= InstructionSet::Avx2) return ReduceSwappingAvx2<streaming>(in, pixels, reduction, out);
  if (set != InstructionSet::Ssse3) return 0;
  if (HasSixteenSignificantBits(reduction))
    return ReduceSwappingSsse3<streaming>(in, pixels, FirstBytesOfSixteen{}, out);
  return ReduceSwappingSsse3<streaming>(in, pixels, MakeReducedSixteen(reduction), out);
}

#endif

std::size_t ReduceVectors(InstructionSet set, const std::uint8_t* in, std::size_t count, SampleReduction reduction,
                          std::uint8_t* out) {
#if defined(PNM_HAVE_X86_KERNELS)
  if (set >= InstructionSet::Avx2) return ReduceVectorsAvx2(in, count, reduction, out);
  if (set != InstructionSet::Scalar) return ReduceVectorsSse2(in, count, reduction, out);
#endif
  static_cast<void>(set), static_cast<void>(in), static_cast<void>(count), static_cast<void>(reduction);
  static_cast<void>(out);
  return 0;
}

// The pixels done; the caller takes the rest.
std::size_t ReduceSwappingWithStores(InstructionSet set, const std::uint8_t* in, std::size_t pixels,
                                     SampleReduction reduction, std::uint8_t* out, RowStores stores) {
#if defined(PNM_HAVE_X86_KERNELS)
  if (stores == RowStores::Streaming) return ReduceSwappingVectors<true>(set, in, pixels, reduction, out);
  return ReduceSwappingVectors<false>(set, in, pixels, reduction, out);
#else
  static_cast<void>(set), static_cast<void>(in), static_cast<void>(pixels), static_cast<void>(reduction);
  static_cast<void>(out), static_cast<void>(stores);
  return 0;
#endif
}

}  // namespace

// ---- The stores -------------------------------------------------------------------

namespace {

// The system's answer, asked on first use; 0 until then. A plain atomic for
// the reason the instruction sets are.
std::atomic<std::uint64_t> cacheBytesAsked{0};

}  // namespace

RowStores StoresForImageBytes(std::uint64_t imageBytes, std::uint64_t cacheBytes) {
  return imageBytes >= cacheBytes / kStreamingCacheDivisor ? RowStores::Streaming : RowStores::Cached;
}

RowStores StoresForImageBytes(std::uint64_t imageBytes) {
  std::uint64_t cacheBytes = cacheBytesAsked.load(std::memory_order_relaxed);
  if (cacheBytes == 0) {
    cacheBytes = LastLevelCacheBytes();
    cacheBytesAsked.store(cacheBytes, std::memory_order_relaxed);
  }
  return StoresForImageBytes(imageBytes, cacheBytes);
}

// ---- The kernels chosen ------------------------------------------------------------

void CopyRowBytes(std::uint8_t* out, const std::uint8_t* in, std::size_t count, RowStores stores) {
#if defined(PNM_HAVE_X86_KERNELS)
  const InstructionSet set = ActiveInstructionSet();
  if (stores == RowStores::Streaming && set != InstructionSet::Scalar) {
    const std::size_t head = OrdinaryHeadBytes(out, count);
    const std::size_t lines = (count - head) / kCacheLine * kCacheLine;
    std::memcpy(out, in, head);
    if (set >= InstructionSet::Avx2)
      CopyStreamingAvx2(out + head, in + head, lines);
    else
      CopyStreamingSse2(out + head, in + head, lines);
    std::memcpy(out + head + lines, in + head + lines, count - head - lines);
    return;
  }
#endif
  static_cast<void>(stores);
  std::memcpy(out, in, count);
}

void CopySwappingRedBlue24(std::uint8_t* out, const std::uint8_t* in, std::size_t count) {
  const std::size_t done = CopySwappingVectors<false>(ActiveInstructionSet(), out, in, count);
  CopySwappingScalar(out + 3 * done, in + 3 * done, count - done);
}

void SwapRedBlue24(std::uint8_t* pixels, std::size_t count) { CopySwappingRedBlue24(pixels, pixels, count); }

namespace {

void CopyRowSwappingWith(InstructionSet set, std::uint8_t* out, const std::uint8_t* in, std::size_t count,
                         RowStores stores) {
  SplitPixelRow(
      set, out, count, stores,
      [&](std::size_t first, std::size_t n, RowStores blockStores) {
        return blockStores == RowStores::Streaming
                   ? CopySwappingVectors<true>(set, out + 3 * first, in + 3 * first, n)
                   : CopySwappingVectors<false>(set, out + 3 * first, in + 3 * first, n);
      },
      [&](std::size_t first, std::size_t n) { CopySwappingRedBlue24(out + 3 * first, in + 3 * first, n); });
}

}  // namespace

void CopyRowSwappingRedBlue24(std::uint8_t* out, const std::uint8_t* in, std::size_t count, RowStores stores) {
  CopyRowSwappingWith(ActiveInstructionSet(), out, in, count, stores);
}

void FenceStreamingStores() {
#if defined(PNM_HAVE_X86_KERNELS)
  _mm_sfence();
#endif
}

void ReduceTwoByteSamples(const std::uint8_t* in, std::size_t count, SampleReduction reduction, std::uint8_t* out) {
  const std::size_t done = ReduceVectors(ActiveInstructionSet(), in, count, reduction, out);
  ReduceScalar(in + 2 * done, count - done, reduction, out + done);
}

namespace {

// Reduced and swapped with ordinary stores, pixel blocks first.
void ReduceSwappingCached(InstructionSet set, const std::uint8_t* in, std::size_t pixels, SampleReduction reduction,
                          std::uint8_t* out) {
  const std::size_t done = ReduceSwappingWithStores(set, in, pixels, reduction, out, RowStores::Cached);
  ReduceTwoByteSamples(in + 6 * done, 3 * (pixels - done), reduction, out + 3 * done);
  SwapRedBlue24(out + 3 * done, pixels - done);
}

}  // namespace

void ReduceTwoByteSamplesSwappingRedBlue24(const std::uint8_t* in, std::size_t pixels, SampleReduction reduction,
                                           std::uint8_t* out, RowStores stores) {
  const InstructionSet set = ActiveInstructionSet();
  SplitPixelRow(
      set, out, pixels, stores,
      [&](std::size_t first, std::size_t n, RowStores blockStores) {
        return ReduceSwappingWithStores(set, in + 6 * first, n, reduction, out + 3 * first, blockStores);
      },
      [&](std::size_t first, std::size_t n) {
        ReduceSwappingCached(set, in + 6 * first, n, reduction, out + 3 * first);
      });
}

// Lines shorter than kNarrowLineBytes cost more in the calls and the choice
// of a kernel than in their bytes: a plain loop copies them, chosen once for
// the lines of a call, not for each. Lines of one to three bytes in rows four
// apart go to the narrow kernels before that (NarrowRowKernels.h).
namespace {

constexpr std::size_t kNarrowLineBytes = 16;

void CopyBytesScalar(std::uint8_t* out, const std::uint8_t* in, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = in[i];
}

}  // namespace

void CopyLinesIntoRows(std::uint8_t* out, std::size_t stride, const std::uint8_t* in, std::size_t lineBytes,
                       std::size_t count, RowStores stores) {
  if (AreNarrowLines(stride, lineBytes, lineBytes)) {
    CopyNarrowLinesIntoRows(out, in, NarrowByteLines(lineBytes), count);
    return;
  }
  const std::uint8_t* line = in + count * lineBytes;
  if (lineBytes < kNarrowLineBytes) {
    for (std::size_t k = 0; k < count; ++k, out += stride) CopyBytesScalar(out, line -= lineBytes, lineBytes);
    return;
  }
  for (std::size_t k = 0; k < count; ++k, out += stride) CopyRowBytes(out, line -= lineBytes, lineBytes, stores);
}

void CopyLinesSwappingRedBlueIntoRows(std::uint8_t* out, std::size_t stride, const std::uint8_t* in, std::size_t pixels,
                                      std::size_t count, RowStores stores) {
  const std::size_t lineBytes = 3 * pixels;
  if (AreNarrowLines(stride, lineBytes, lineBytes)) {
    CopyNarrowLinesIntoRows(out, in, NarrowPixelLines(), count);
    return;
  }
  const std::uint8_t* line = in + count * lineBytes;
  if (lineBytes < kNarrowLineBytes) {
    for (std::size_t k = 0; k < count; ++k, out += stride) CopySwappingScalar(out, line -= lineBytes, pixels);
    return;
  }
  const InstructionSet set = ActiveInstructionSet();
  for (std::size_t k = 0; k < count; ++k, out += stride)
    CopyRowSwappingWith(set, out, line -= lineBytes, pixels, stores);
}
