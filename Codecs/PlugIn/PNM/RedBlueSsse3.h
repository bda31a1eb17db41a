// The red-blue swap of 16 packed 24-bit pixels held in three vectors: the
// core of the SSSE3 loops that copy pixels (RedBlue.cpp) and that reduce
// two-byte samples straight into swapped pixels (RowCopy.cpp).
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>

#include <cstdint>
#define PNM_HAVE_SSSE3_SWAP 1

// Whether this processor has SSSE3; asked once.
bool CpuHasSsse3();

struct SixteenPixels {
  __m128i v0, v1, v2;  // 48 bytes, pixel after pixel
};

// Each output vector is a byte shuffle of its own input plus the one or two
// bytes of pixels that straddle into the neighbouring vector (-128 selects
// a zero byte).
__attribute__((target("ssse3"))) inline SixteenPixels SwapRedBlueSixteen(const SixteenPixels& in) {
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

// Stores sixteen pixels at `out`: with streaming stores, which bypass the
// cache and need `out` 16-byte aligned, or with ordinary ones.
template <bool streaming>
inline void StoreSixteenPixels(std::uint8_t* out, const SixteenPixels& pixels) {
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

#endif
