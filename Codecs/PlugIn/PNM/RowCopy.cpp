#include "RowCopy.h"

#include <algorithm>
#include <cstring>

#include "RedBlue.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#define PNM_HAVE_SSE2 1
#endif

namespace {

void ReduceTwoByteSamplesScalar(const std::uint8_t* in, std::size_t count, std::uint32_t mask, std::uint32_t reduction,
                                std::uint8_t* out) {
  for (std::size_t i = 0; i < count; ++i) {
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
  for (; count >= 16; count -= 16, in += 16, out += 16)
    _mm_stream_si128(reinterpret_cast<__m128i*>(out), _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
  std::memcpy(out, in, count);
}

void ReduceTwoByteSamplesSse2(const std::uint8_t* in, std::size_t count, std::uint32_t mask, std::uint32_t reduction,
                              std::uint8_t* out) {
  const __m128i laneMask = _mm_set1_epi16(static_cast<short>(mask));
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(reduction));
  std::size_t i = 0;
  if (mask == 0xFFFF && reduction == 8) {
    // 16 significant bits: the stored byte is each sample's first byte,
    // the low byte of its little-endian lane.
    const __m128i lowBytes = _mm_set1_epi16(0x00FF);
    for (; i + 16 <= count; i += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i + 16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                       _mm_packus_epi16(_mm_and_si128(a, lowBytes), _mm_and_si128(b, lowBytes)));
    }
  } else {
    for (; i + 16 <= count; i += 16) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i + 16));
      // Big-endian samples into lanes, masked, reduced to at most 255.
      a = _mm_or_si128(_mm_slli_epi16(a, 8), _mm_srli_epi16(a, 8));
      b = _mm_or_si128(_mm_slli_epi16(b, 8), _mm_srli_epi16(b, 8));
      a = _mm_srl_epi16(_mm_and_si128(a, laneMask), shift);
      b = _mm_srl_epi16(_mm_and_si128(b, laneMask), shift);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(a, b));
    }
  }
  ReduceTwoByteSamplesScalar(in + 2 * i, count - i, mask, reduction, out + i);
}

#endif

}  // namespace

void CopyRowBytes(std::uint8_t* out, const std::uint8_t* in, std::size_t count, RowStores stores) {
#if defined(PNM_HAVE_SSE2)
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
