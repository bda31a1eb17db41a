#include "RedBlue.h"

#include <algorithm>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#define PNM_HAVE_SSSE3_SWAP 1
#endif

namespace {

void CopySwappingScalar(std::uint8_t* out, const std::uint8_t* in, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i, in += 3, out += 3) {
    const std::uint8_t red = in[0];
    out[0] = in[2];
    out[1] = in[1];
    out[2] = red;
  }
}

#if defined(PNM_HAVE_SSSE3_SWAP)

// 16 pixels are 48 bytes, three vectors. Each output vector is a byte
// shuffle of its own input plus the one or two bytes of pixels that
// straddle into the neighbouring vector (-128 selects a zero byte).
constexpr char Z = -128;

// `in` and `out` may be the same place: each block is loaded whole before
// it is stored. With streaming stores `out` must be 16-byte aligned.
template <bool streaming>
__attribute__((target("ssse3"))) void CopySwappingSsse3(std::uint8_t* out, const std::uint8_t* in, std::size_t count) {
  const __m128i own0 = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, Z);
  const __m128i from1To0 = _mm_setr_epi8(Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, 1);
  const __m128i own1 = _mm_setr_epi8(0, Z, 4, 3, 2, 7, 6, 5, 10, 9, 8, 13, 12, 11, Z, 15);
  const __m128i from0To1 = _mm_setr_epi8(Z, 15, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z);
  const __m128i from2To1 = _mm_setr_epi8(Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, 0, Z);
  const __m128i own2 = _mm_setr_epi8(Z, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13);
  const __m128i from1To2 = _mm_setr_epi8(14, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z);
  std::size_t done = 0;
  for (; done + 16 <= count; done += 16, in += 48, out += 48) {
    const auto* source = reinterpret_cast<const __m128i*>(in);
    auto* target = reinterpret_cast<__m128i*>(out);
    const __m128i v0 = _mm_loadu_si128(source);
    const __m128i v1 = _mm_loadu_si128(source + 1);
    const __m128i v2 = _mm_loadu_si128(source + 2);
    const __m128i out0 = _mm_or_si128(_mm_shuffle_epi8(v0, own0), _mm_shuffle_epi8(v1, from1To0));
    const __m128i out1 = _mm_or_si128(_mm_shuffle_epi8(v1, own1),
                                      _mm_or_si128(_mm_shuffle_epi8(v0, from0To1), _mm_shuffle_epi8(v2, from2To1)));
    const __m128i out2 = _mm_or_si128(_mm_shuffle_epi8(v2, own2), _mm_shuffle_epi8(v1, from1To2));
    if constexpr (streaming) {
      _mm_stream_si128(target, out0);
      _mm_stream_si128(target + 1, out1);
      _mm_stream_si128(target + 2, out2);
    } else {
      _mm_storeu_si128(target, out0);
      _mm_storeu_si128(target + 1, out1);
      _mm_storeu_si128(target + 2, out2);
    }
  }
  CopySwappingScalar(out, in, count - done);
}

bool CpuHasSsse3() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}

#endif

}  // namespace

void CopySwappingRedBlue24(std::uint8_t* out, const std::uint8_t* in, std::size_t count) {
#if defined(PNM_HAVE_SSSE3_SWAP)
  if (CpuHasSsse3()) {
    CopySwappingSsse3<false>(out, in, count);
    return;
  }
#endif
  CopySwappingScalar(out, in, count);
}

void CopyStreamingSwappingRedBlue24(std::uint8_t* out, const std::uint8_t* in, std::size_t count) {
#if defined(PNM_HAVE_SSSE3_SWAP)
  if (CpuHasSsse3()) {
    // The pixels before the first 16-byte aligned target go the ordinary
    // way: 3 is invertible modulo 16 (3 * 11 = 33), so at most 15 of them.
    const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(out) & 15;
    const std::size_t head = std::min(count, (16 - misalignment) * 11 % 16);
    CopySwappingScalar(out, in, head);
    CopySwappingSsse3<true>(out + 3 * head, in + 3 * head, count - head);
    return;
  }
#endif
  CopySwappingScalar(out, in, count);
}

void SwapRedBlue24(std::uint8_t* pixels, std::size_t count) { CopySwappingRedBlue24(pixels, pixels, count); }
