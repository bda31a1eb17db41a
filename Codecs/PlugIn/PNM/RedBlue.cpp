#include "RedBlue.h"

#include <algorithm>
#include <cstdint>

#include "RedBlueSsse3.h"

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

// `in` and `out` may be the same place: each block is loaded whole before
// it is stored. With streaming stores `out` must be 16-byte aligned.
template <bool streaming>
__attribute__((target("ssse3"))) void CopySwappingSsse3(std::uint8_t* out, const std::uint8_t* in, std::size_t count) {
  std::size_t done = 0;
  for (; done + 16 <= count; done += 16, in += 48, out += 48) {
    const auto* source = reinterpret_cast<const __m128i*>(in);
    StoreSixteenPixels<streaming>(
        out, SwapRedBlueSixteen({_mm_loadu_si128(source), _mm_loadu_si128(source + 1), _mm_loadu_si128(source + 2)}));
  }
  CopySwappingScalar(out, in, count - done);
}

#endif

}  // namespace

#if defined(PNM_HAVE_SSSE3_SWAP)
bool CpuHasSsse3() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}
#endif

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
