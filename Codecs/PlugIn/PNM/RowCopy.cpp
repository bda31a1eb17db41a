/*
 * Copies rows, optionally swapping bytes 0 and 2 of each 3-byte pixel, and reduces two-byte
 * samples to bytes, with or without that swap. The exported functions choose a path from the
 * caller's store kind and the instruction sets available. Vector loops take whole blocks and
 * report or track how far they got, and the scalar code or memcpy finishes from there. Streaming
 * loops need a 16-byte aligned target, so a short head is done first with ordinary stores. No
 * state is kept between calls.
 */
#include "RowCopy.h"

#include <algorithm>
#include <cstring>

#include "RedBlue.h"
#include "RedBlueSsse3.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#define PNM_HAVE_SSE2 1
#endif

namespace {

// This is the reference result and also the tail of the vector loop. The two agree only while mask
// >> reduction is at most 255: the cast here drops higher bits, whereas the vector pack saturates.
void ReduceTwoByteSamplesScalar(const std::uint8_t* in, std::size_t count, std::uint32_t mask, std::uint32_t reduction,
                                std::uint8_t* out) {
  for (std::size_t i = 0; i < count; ++i) {
    // With mask 0x3FF and reduction 2, the bytes 03 FF give 0x3FF, stored as 255.
    const std::uint32_t value = ((std::uint32_t{in[2 * i]} << 8) | in[2 * i + 1]) & mask;
    out[i] = static_cast<std::uint8_t>(value >> reduction);
  }
}

#if defined(PNM_HAVE_SSE2)

// SSE2 is part of every x86-64 processor: no check is needed.
void CopyStreamingSse2(std::uint8_t* out, const std::uint8_t* in, std::size_t count) {
  // Streaming stores want 16-byte aligned targets: the bytes before the
  // first such address go the ordinary way.
  const std::size_t head = std::min<std::size_t>(count, (16 - (reinterpret_cast<std::uintptr_t>(out) & 15)) & 15);
  // A target 5 bytes past a boundary takes 11 bytes here and an aligned one takes none. A count
  // below the head ends here entirely.
  std::memcpy(out, in, head);
  out += head;
  in += head;
  count -= head;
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
  // At most 63 bytes are left, and the target is still aligned because 64 is a multiple of 16.
  for (; count >= 16; count -= 16, in += 16, out += 16)
    _mm_stream_si128(reinterpret_cast<__m128i*>(out), _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
  std::memcpy(out, in, count);
}

// Sixteen two-byte samples with 16 significant bits: the stored byte is
// each sample's first byte, the low byte of its little-endian lane.
__m128i FirstBytesOfSixteen(const std::uint8_t* in) {
  // The pack saturates signed lanes, so the second byte must be cleared first: bytes 12 34 load as
  // 0x3412, which would become 255 instead of 0x12.
  const __m128i lowBytes = _mm_set1_epi16(0x00FF);
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
  return _mm_packus_epi16(_mm_and_si128(a, lowBytes), _mm_and_si128(b, lowBytes));
}

// Sixteen big-endian samples into lanes, masked, reduced to at most 255.
__m128i ReducedSixteen(const std::uint8_t* in, __m128i laneMask, __m128i shift) {
  __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
  // SSE2 has no byte shuffle, so two shifts exchange the bytes of each lane: 03 FF loads as 0xFF03
  // and becomes 0x03FF.
  a = _mm_or_si128(_mm_slli_epi16(a, 8), _mm_srli_epi16(a, 8));
  b = _mm_or_si128(_mm_slli_epi16(b, 8), _mm_srli_epi16(b, 8));
  // The shift is logical, so a sample with its top bit set is not sign-extended.
  a = _mm_srl_epi16(_mm_and_si128(a, laneMask), shift);
  b = _mm_srl_epi16(_mm_and_si128(b, laneMask), shift);
  return _mm_packus_epi16(a, b);
}

// For this pair, value >> 8 is simply the first byte, so the byte exchange and the variable shift
// can be skipped.
bool HasSixteenSignificantBits(std::uint32_t mask, std::uint32_t reduction) { return mask == 0xFFFF && reduction == 8; }

void ReduceTwoByteSamplesSse2(const std::uint8_t* in, std::size_t count, std::uint32_t mask, std::uint32_t reduction,
                              std::uint8_t* out) {
  const __m128i laneMask = _mm_set1_epi16(static_cast<short>(mask));
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(reduction));
  std::size_t i = 0;
  if (HasSixteenSignificantBits(mask, reduction)) {
    for (; i + 16 <= count; i += 16)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), FirstBytesOfSixteen(in + 2 * i));
  } else {
    for (; i + 16 <= count; i += 16)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), ReducedSixteen(in + 2 * i, laneMask, shift));
  }
  // For 20 samples, i is 16 here, and the last four are read from in + 32 and written to out + 16.
  ReduceTwoByteSamplesScalar(in + 2 * i, count - i, mask, reduction, out + i);
}

#endif

#if defined(PNM_HAVE_SSE2) && defined(PNM_HAVE_SSSE3_SWAP)

// Sixteen pixels at a time: 48 samples reduced into three vectors, which
// are swapped in registers and stored once, instead of a second pass over
// the row. With streaming stores `out` must be 16-byte aligned.
template <bool streaming, typename ReduceSixteen>
__attribute__((target("ssse3"))) std::size_t ReduceSwappingSsse3(const std::uint8_t* in, std::size_t pixels,
                                                                 ReduceSixteen reduce, std::uint8_t* out) {
  std::size_t done = 0;
  // Sixteen pixels are 96 source bytes and 48 result bytes; stepping by 48 keeps an aligned target
  // aligned.
  for (; done + 16 <= pixels; done += 16, in += 96, out += 48) {
    StoreSixteenPixels<streaming>(out, SwapRedBlueSixteen({reduce(in), reduce(in + 32), reduce(in + 64)}));
  }
  // A multiple of 16: 40 pixels give 32, leaving 8 to the caller.
  return done;
}

// Settles the kind of reduction once per call, before the loop, rather than for each block.
template <bool streaming>
std::size_t ReduceSwappingWithStores(const std::uint8_t* in, std::size_t pixels, std::uint32_t mask,
                                     std::uint32_t reduction, std::uint8_t* out) {
  if (HasSixteenSignificantBits(mask, reduction))
    return ReduceSwappingSsse3<streaming>(
        in, pixels, [](const std::uint8_t* samples) { return FirstBytesOfSixteen(samples); }, out);
  const __m128i laneMask = _mm_set1_epi16(static_cast<short>(mask));
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(reduction));
  return ReduceSwappingSsse3<streaming>(
      in, pixels, [&](const std::uint8_t* samples) { return ReducedSixteen(samples, laneMask, shift); }, out);
}

// The pixels done; the caller takes the rest.
std::size_t ReduceSwappingVectors(const std::uint8_t* in, std::size_t pixels, std::uint32_t mask,
                                  std::uint32_t reduction, std::uint8_t* out, RowStores stores) {
  // Zero is a valid answer: the caller then converts all the pixels in two passes.
  if (!CpuHasSsse3()) return 0;
  if (stores == RowStores::Streaming) return ReduceSwappingWithStores<true>(in, pixels, mask, reduction, out);
  return ReduceSwappingWithStores<false>(in, pixels, mask, reduction, out);
}

#else

// Keeps the same contract without the vector code, so the caller needs no conditional compilation.
std::size_t ReduceSwappingVectors(const std::uint8_t*, std::size_t, std::uint32_t, std::uint32_t, std::uint8_t*,
                                  RowStores) {
  return 0;
}

#endif

}  // namespace

void CopyRowBytes(std::uint8_t* out, const std::uint8_t* in, std::size_t count, RowStores stores) {
#if defined(PNM_HAVE_SSE2)
  // Where SSE2 is not compiled in, a streaming request falls through to the plain copy.
  if (stores == RowStores::Streaming) {
    CopyStreamingSse2(out, in, count);
    return;
  }
#endif
  std::memcpy(out, in, count);
}

void CopyRowSwappingRedBlue24(std::uint8_t* out, const std::uint8_t* in, std::size_t count, RowStores stores) {
  if (stores == RowStores::Streaming)
    CopyStreamingSwappingRedBlue24(out, in, count);
  else
    CopySwappingRedBlue24(out, in, count);
}

void FenceStreamingStores() {
#if defined(PNM_HAVE_SSE2)
  _mm_sfence();
#endif
}

void ReduceTwoByteSamples(const std::uint8_t* in, std::size_t count, std::uint32_t mask, std::uint32_t reduction,
                          std::uint8_t* out) {
#if defined(PNM_HAVE_SSE2)
  ReduceTwoByteSamplesSse2(in, count, mask, reduction, out);
#else
  ReduceTwoByteSamplesScalar(in, count, mask, reduction, out);
#endif
}

void ReduceTwoByteSamplesSwappingRedBlue24(const std::uint8_t* in, std::size_t pixels, std::uint32_t mask,
                                           std::uint32_t reduction, std::uint8_t* out, RowStores stores) {
  // Converts pixels from up to, but not including, to: reduce first, then swap in place in the
  // output. A pixel is 6 bytes in and 3 out, and an empty range writes nothing.
  const auto reduceSwapping = [&](std::size_t from, std::size_t to) {
    ReduceTwoByteSamples(in + 6 * from, 3 * (to - from), mask, reduction, out + 3 * from);
    SwapRedBlue24(out + 3 * from, to - from);
  };
  // Streaming stores want 16-byte aligned targets: the pixels before the
  // first one go the ordinary way (3 is invertible modulo 16, 3 * 11 = 33).
  const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(out) & 15;
  // A misalignment of 5 gives 11 * 11 % 16 = 9 pixels, or 27 bytes, and 5 + 27 = 32 is aligned. If
  // the row is shorter than that, no pixels remain for the vector loop, so its alignment need does
  // not arise. Cached stores accept any address and need no head.
  const std::size_t head = stores == RowStores::Streaming ? std::min(pixels, (16 - misalignment) * 11 % 16) : 0;
  reduceSwapping(0, head);
  // Adding head makes done an index from the row's start, as the last step expects.
  const std::size_t done =
      head + ReduceSwappingVectors(in + 6 * head, pixels - head, mask, reduction, out + 3 * head, stores);
  // Takes fewer than 16 pixels after a vector run, or everything past the head when none ran.
  reduceSwapping(done, pixels);
}
