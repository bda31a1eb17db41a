// The palette look-ups, the bitmap inversion and the narrow rows, scalar and
// vector side by side. Each look-up kernel first spreads the block's indices
// to the output bytes they make (three bytes a pixel, one index byte each),
// then looks every output byte up in the plane of its place in a pixel: a
// byte permute or shuffle per plane, the planes put together by constant
// lane masks.
#include "PaletteKernels.h"

#include <cstring>

#include "InstructionSet.h"

// As in RowKernels.cpp: PNM_PORTABLE_KERNELS builds the portable path alone.
#if defined(__x86_64__) && !defined(PNM_PORTABLE_KERNELS)
#include <immintrin.h>
#define PNM_HAVE_X86_KERNELS 1
#endif

namespace {

#if defined(PNM_HAVE_X86_KERNELS)

// ---- Inverted bits -------------------------------------------------------------------

// Four vectors a step; the bytes done are returned.
__attribute__((target("avx2"))) std::size_t CopyInvertedAvx2(std::uint8_t* out, const std::uint8_t* in,
                                                             std::size_t count) {
  const __m256i ones = _mm256_set1_epi8(-1);
  std::size_t done = 0;
  for (; done + 128 <= count; done += 128) {
    const auto* source = reinterpret_cast<const __m256i*>(in + done);
    auto* target = reinterpret_cast<__m256i*>(out + done);
    const __m256i v0 = _mm256_loadu_si256(source);
    const __m256i v1 = _mm256_loadu_si256(source + 1);
    const __m256i v2 = _mm256_loadu_si256(source + 2);
    const __m256i v3 = _mm256_loadu_si256(source + 3);
    _mm256_storeu_si256(target, _mm256_xor_si256(v0, ones));
    _mm256_storeu_si256(target + 1, _mm256_xor_si256(v1, ones));
    _mm256_storeu_si256(target + 2, _mm256_xor_si256(v2, ones));
    _mm256_storeu_si256(target + 3, _mm256_xor_si256(v3, ones));
  }
  for (; done + 32 <= count; done += 32)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done),
                        _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done)), ones));
  return done;
}

__attribute__((target("avx512f,avx512bw"))) std::size_t CopyInvertedAvx512(std::uint8_t* out, const std::uint8_t* in,
                                                                           std::size_t count) {
  const __m512i ones = _mm512_set1_epi8(-1);
  std::size_t done = 0;
  for (; done + 256 <= count; done += 256) {
    const __m512i v0 = _mm512_loadu_si512(in + done);
    const __m512i v1 = _mm512_loadu_si512(in + done + 64);
    const __m512i v2 = _mm512_loadu_si512(in + done + 128);
    const __m512i v3 = _mm512_loadu_si512(in + done + 192);
    _mm512_storeu_si512(out + done, _mm512_xor_si512(v0, ones));
    _mm512_storeu_si512(out + done + 64, _mm512_xor_si512(v1, ones));
    _mm512_storeu_si512(out + done + 128, _mm512_xor_si512(v2, ones));
    _mm512_storeu_si512(out + done + 192, _mm512_xor_si512(v3, ones));
  }
  for (; done + 64 <= count; done += 64)
    _mm512_storeu_si512(out + done, _mm512_xor_si512(_mm512_loadu_si512(in + done), ones));
  return done;
}

// ---- Rows of four bytes --------------------------------------------------------------

// Four rows in one vector, the first line's in the highest four bytes, into
// the lines the shuffle's indexes say; -128 gives a zero byte.
struct NarrowShuffle {
  std::int8_t bytes[16];
};

constexpr NarrowShuffle MakeNarrowShuffle(int lineBytes, bool pixels) {
  NarrowShuffle shuffle{};
  for (int j = 0; j < 16; ++j) {
    const int line = j / lineBytes;
    const int byte = pixels ? 2 - j % lineBytes : j % lineBytes;
    shuffle.bytes[j] = static_cast<std::int8_t>(j < 4 * lineBytes ? 4 * (3 - line) + byte : -128);
  }
  return shuffle;
}

constexpr NarrowShuffle kNarrowPixels = MakeNarrowShuffle(3, true);
constexpr NarrowShuffle kNarrowBitmapLines[4] = {MakeNarrowShuffle(1, false), MakeNarrowShuffle(2, false),
                                                 MakeNarrowShuffle(3, false), MakeNarrowShuffle(4, false)};

// Four lines a step, each step's 16-byte store within the lines: the rows
// done are returned, the first ones; the caller takes the rest.
__attribute__((target("ssse3"))) std::size_t NarrowRowsSsse3(std::uint8_t* out, const std::uint8_t* lowest,
                                                             std::size_t count, std::size_t lineBytes,
                                                             const NarrowShuffle& shuffle, std::uint8_t flip) {
  const __m128i indexes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(shuffle.bytes));
  const __m128i flips = _mm_set1_epi8(static_cast<char>(flip));
  std::size_t done = 0;
  for (; done + 4 <= count && (done + 4) * lineBytes + (16 - 4 * lineBytes) <= count * lineBytes; done += 4) {
    const std::uint8_t* rows = lowest + 4 * (count - 4 - done);
    const __m128i lines = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows)), indexes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done * lineBytes), _mm_xor_si128(lines, flips));
  }
  return done;
}

// Sixteen rows in one 64-byte vector, the first line's in the highest four
// bytes, into 16 lines by one byte permute; the lanes past the lines are not
// stored.
struct WideNarrowShuffle {
  std::uint8_t bytes[64];
  std::uint64_t lanes;  // the lines' bytes, as a store mask
};

constexpr WideNarrowShuffle MakeWideNarrowShuffle(int lineBytes, bool pixels) {
  WideNarrowShuffle shuffle{};
  for (int j = 0; j < 16 * lineBytes; ++j) {
    const int line = j / lineBytes;
    const int byte = pixels ? 2 - j % lineBytes : j % lineBytes;
    shuffle.bytes[j] = static_cast<std::uint8_t>(4 * (15 - line) + byte);
    shuffle.lanes |= std::uint64_t{1} << j;
  }
  return shuffle;
}

constexpr WideNarrowShuffle kWideNarrowPixels = MakeWideNarrowShuffle(3, true);
constexpr WideNarrowShuffle kWideNarrowBitmapLines[4] = {
    MakeWideNarrowShuffle(1, false), MakeWideNarrowShuffle(2, false), MakeWideNarrowShuffle(3, false),
    MakeWideNarrowShuffle(4, false)};

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t NarrowRowsAvx512Vbmi(
    std::uint8_t* out, const std::uint8_t* lowest, std::size_t count, std::size_t lineBytes,
    const WideNarrowShuffle& shuffle, std::uint8_t flip) {
  const __m512i indexes = _mm512_loadu_si512(shuffle.bytes);
  const __m512i flips = _mm512_set1_epi8(static_cast<char>(flip));
  std::size_t done = 0;
  for (; done + 16 <= count; done += 16) {
    const __m512i rows = _mm512_loadu_si512(lowest + 4 * (count - 16 - done));
    const __m512i lines = _mm512_maskz_permutexvar_epi8(~__mmask64{0}, indexes, rows);
    _mm512_mask_storeu_epi8(out + done * lineBytes, shuffle.lanes, _mm512_xor_si512(lines, flips));
  }
  return done;
}

// ---- Where each output byte comes from ---------------------------------------------

// For a block of `pixels` pixels, output vector `vector` of `width` bytes:
// each byte's pixel within the block, and its place in that pixel (0, 1, 2).
struct OutputLanes {
  std::uint8_t pixel[64];
  std::uint8_t place[64];
};

constexpr OutputLanes MakeOutputLanes(int vector, int width) {
  OutputLanes lanes{};
  for (int j = 0; j < width; ++j) {
    const int byte = vector * width + j;
    lanes.pixel[j] = static_cast<std::uint8_t>(byte / 3);
    lanes.place[j] = static_cast<std::uint8_t>(byte % 3);
  }
  return lanes;
}

constexpr OutputLanes kLanes16[3] = {MakeOutputLanes(0, 16), MakeOutputLanes(1, 16), MakeOutputLanes(2, 16)};
constexpr OutputLanes kLanes64[3] = {MakeOutputLanes(0, 64), MakeOutputLanes(1, 64), MakeOutputLanes(2, 64)};

// 0x80 in the lanes whose place is not `place`: or-ed into a shuffle's
// indexes, it makes those lanes zero.
struct OtherPlaces {
  std::uint8_t bytes[16];
};

constexpr OtherPlaces MakeOtherPlaces(int vector, int place) {
  OtherPlaces other{};
  for (int j = 0; j < 16; ++j) other.bytes[j] = kLanes16[vector].place[j] == place ? 0 : 0x80;
  return other;
}

constexpr OtherPlaces kOtherPlaces[3][3] = {
    {MakeOtherPlaces(0, 0), MakeOtherPlaces(0, 1), MakeOtherPlaces(0, 2)},
    {MakeOtherPlaces(1, 0), MakeOtherPlaces(1, 1), MakeOtherPlaces(1, 2)},
    {MakeOtherPlaces(2, 0), MakeOtherPlaces(2, 1), MakeOtherPlaces(2, 2)},
};

// The lanes of a 64-byte output vector whose place is `place`, as a mask.
constexpr std::uint64_t PlaceMask(int vector, int place) {
  std::uint64_t mask = 0;
  for (int j = 0; j < 64; ++j)
    if (kLanes64[vector].place[j] == place) mask |= std::uint64_t{1} << j;
  return mask;
}

// Per output vector, the lanes of the second and of the third byte of a pixel.
constexpr std::uint64_t kSecondPlaces[3] = {PlaceMask(0, 1), PlaceMask(1, 1), PlaceMask(2, 1)};
constexpr std::uint64_t kThirdPlaces[3] = {PlaceMask(0, 2), PlaceMask(1, 2), PlaceMask(2, 2)};

// Sixteen times each lane's place: a lane's index into three 16-entry
// planes laid one after another.
struct PlaneOffsets {
  std::uint8_t bytes[64];
};

constexpr PlaneOffsets MakePlaneOffsets(int vector) {
  PlaneOffsets offsets{};
  for (int j = 0; j < 64; ++j) offsets.bytes[j] = static_cast<std::uint8_t>(16 * kLanes64[vector].place[j]);
  return offsets;
}

constexpr PlaneOffsets kPlaneOffsets[3] = {MakePlaneOffsets(0), MakePlaneOffsets(1), MakePlaneOffsets(2)};

#define PNM_SSSE3 __attribute__((target("ssse3"), always_inline)) inline
#define PNM_AVX2 __attribute__((target("avx2"), always_inline)) inline
#define PNM_AVX512_VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi"), always_inline)) inline

PNM_SSSE3 __m128i Load16(const std::uint8_t* bytes) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)); }

// The 4-bit indices of `pairs` bytes as one index byte each, in pixel order.
PNM_SSSE3 __m128i HighNibbles(__m128i pairs) { return _mm_and_si128(_mm_srli_epi16(pairs, 4), _mm_set1_epi8(15)); }
PNM_SSSE3 __m128i LowNibbles(__m128i pairs) { return _mm_and_si128(pairs, _mm_set1_epi8(15)); }

// One 16-byte output vector from the sixteen pixels' indices and the first
// sixteen entries of the three planes.
struct SixteenEntryPlanes {
  __m128i plane[3];
};

PNM_SSSE3 __m128i LookUpSixteen(__m128i indices, const SixteenEntryPlanes& planes, int vector) {
  const __m128i spread = _mm_shuffle_epi8(indices, Load16(kLanes16[vector].pixel));
  __m128i out = _mm_setzero_si128();
  for (int place = 0; place < 3; ++place) {
    const __m128i only = _mm_or_si128(spread, Load16(kOtherPlaces[vector][place].bytes));
    out = _mm_or_si128(out, _mm_shuffle_epi8(planes.plane[place], only));
  }
  return out;
}

__attribute__((target("ssse3"))) std::size_t Expand4Ssse3(const PaletteTables& tables, const std::uint8_t* in,
                                                          std::size_t count, std::uint8_t* out) {
  const SixteenEntryPlanes planes{{Load16(tables.planes[0]), Load16(tables.planes[1]), Load16(tables.planes[2])}};
  std::size_t done = 0;
  for (; done + 16 <= count; done += 16, in += 8, out += 48) {
    const __m128i pairs = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in));
    const __m128i indices = _mm_unpacklo_epi8(HighNibbles(pairs), LowNibbles(pairs));
    for (int vector = 0; vector < 3; ++vector)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * vector), LookUpSixteen(indices, planes, vector));
  }
  return done;
}

PNM_AVX2 __m256i BothLanes(const std::uint8_t* bytes) { return _mm256_broadcastsi128_si256(Load16(bytes)); }

// Thirty-two pixels as two blocks of sixteen, the first in the low lanes
// and the second in the high ones, so that the in-lane shuffles serve both.
PNM_AVX2 __m256i LookUpThirtyTwo(__m256i indices, const __m256i (&planes)[3], int vector) {
  const __m256i spread = _mm256_shuffle_epi8(indices, BothLanes(kLanes16[vector].pixel));
  __m256i out = _mm256_setzero_si256();
  for (int place = 0; place < 3; ++place) {
    const __m256i only = _mm256_or_si256(spread, BothLanes(kOtherPlaces[vector][place].bytes));
    out = _mm256_or_si256(out, _mm256_shuffle_epi8(planes[place], only));
  }
  return out;
}

__attribute__((target("avx2"))) std::size_t Expand4Avx2(const PaletteTables& tables, const std::uint8_t* in,
                                                        std::size_t count, std::uint8_t* out) {
  const __m256i planes[3] = {BothLanes(tables.planes[0]), BothLanes(tables.planes[1]), BothLanes(tables.planes[2])};
  std::size_t done = 0;
  for (; done + 32 <= count; done += 32, in += 16, out += 96) {
    const __m128i pairs = Load16(in);
    const __m128i high = HighNibbles(pairs);
    const __m128i low = LowNibbles(pairs);
    const __m256i indices = _mm256_set_m128i(_mm_unpackhi_epi8(high, low), _mm_unpacklo_epi8(high, low));
    const __m256i v0 = LookUpThirtyTwo(indices, planes, 0);
    const __m256i v1 = LookUpThirtyTwo(indices, planes, 1);
    const __m256i v2 = LookUpThirtyTwo(indices, planes, 2);
    // Memory order is the first block's three vectors, then the second's.
    auto* target = reinterpret_cast<__m256i*>(out);
    _mm256_storeu_si256(target, _mm256_permute2x128_si256(v0, v1, 0x20));
    _mm256_storeu_si256(target + 1, _mm256_blend_epi32(v2, v0, 0xF0));
    _mm256_storeu_si256(target + 2, _mm256_permute2x128_si256(v1, v2, 0x31));
  }
  return done;
}

PNM_AVX512_VBMI __m512i Load64(const std::uint8_t* bytes) { return _mm512_loadu_si512(bytes); }

// `table`'s byte at each lane's index: the zero-masked form with every lane
// kept, whose plain form's undefined source trips a compiler warning.
PNM_AVX512_VBMI __m512i Permute(__m512i indexes, __m512i table) {
  return _mm512_maskz_permutexvar_epi8(~__mmask64{0}, indexes, table);
}

// Sixty-four pixels of 4-bit indices: each output byte's index plus
// sixteen times its place picks it from the three planes' first sixteen
// entries laid one after another in one vector.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t Expand4Avx512Vbmi(const PaletteTables& tables,
                                                                                     const std::uint8_t* in,
                                                                                     std::size_t count,
                                                                                     std::uint8_t* out) {
  std::uint8_t joined[64] = {};
  for (int place = 0; place < 3; ++place) std::memcpy(joined + 16 * place, tables.planes[place], 16);
  const __m512i planes = Load64(joined);
  std::size_t done = 0;
  for (; done + 64 <= count; done += 64, in += 32, out += 192) {
    // Each byte pair as a word: the high nibble into its low byte (the first pixel), the low into its high byte.
    const __m512i words = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)));
    const __m512i indices = _mm512_or_si512(_mm512_srli_epi16(words, 4),
                                            _mm512_slli_epi16(_mm512_and_si512(words, _mm512_set1_epi16(15)), 8));
    for (int vector = 0; vector < 3; ++vector) {
      const __m512i spread = Permute(Load64(kLanes64[vector].pixel), indices);
      const __m512i picks = _mm512_add_epi8(spread, Load64(kPlaneOffsets[vector].bytes));
      _mm512_storeu_si512(out + 64 * vector, Permute(picks, planes));
    }
  }
  return done;
}

// The four quarters of one plane of 256 entries.
struct FullPlane {
  __m512i quarter[4];
};

// Each lane's entry of `plane`: the low half by two-source permutes over
// the first and second quarters and over the third and fourth, the index's
// high bit choosing between them.
PNM_AVX512_VBMI __m512i LookUpPlane(const FullPlane& plane, __m512i spread, __mmask64 high) {
  const __m512i low = _mm512_permutex2var_epi8(plane.quarter[0], spread, plane.quarter[1]);
  const __m512i upper = _mm512_permutex2var_epi8(plane.quarter[2], spread, plane.quarter[3]);
  return _mm512_mask_blend_epi8(high, low, upper);
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t Expand8Avx512Vbmi(const PaletteTables& tables,
                                                                                     const std::uint8_t* in,
                                                                                     std::size_t count,
                                                                                     std::uint8_t* out) {
  FullPlane planes[3];
  for (int place = 0; place < 3; ++place)
    for (int quarter = 0; quarter < 4; ++quarter)
      planes[place].quarter[quarter] = Load64(tables.planes[place] + 64 * quarter);
  std::size_t done = 0;
  for (; done + 64 <= count; done += 64, in += 64, out += 192) {
    const __m512i indices = Load64(in);
    for (int vector = 0; vector < 3; ++vector) {
      const __m512i spread = Permute(Load64(kLanes64[vector].pixel), indices);
      const __mmask64 high = _mm512_movepi8_mask(spread);
      const __m512i first = LookUpPlane(planes[0], spread, high);
      const __m512i second = LookUpPlane(planes[1], spread, high);
      const __m512i third = LookUpPlane(planes[2], spread, high);
      const __m512i two = _mm512_mask_blend_epi8(kSecondPlaces[vector], first, second);
      _mm512_storeu_si512(out + 64 * vector, _mm512_mask_blend_epi8(kThirdPlaces[vector], two, third));
    }
  }
  return done;
}

#endif

}  // namespace

void SetPaletteEntry(PaletteTables& tables, unsigned index, std::uint8_t first, std::uint8_t second,
                     std::uint8_t third) {
  tables.entries[index][0] = first;
  tables.entries[index][1] = second;
  tables.entries[index][2] = third;
  tables.entries[index][3] = 0;
  tables.planes[0][index] = first;
  tables.planes[1][index] = second;
  tables.planes[2][index] = third;
}

// The portable path has no blocks: the parameters go unused there.
std::size_t ExpandIndexed8Blocks([[maybe_unused]] const PaletteTables& tables, [[maybe_unused]] const std::uint8_t* in,
                                 [[maybe_unused]] std::size_t count, [[maybe_unused]] std::uint8_t* out) {
#if defined(PNM_HAVE_X86_KERNELS)
  // 256 entries are beyond a 16-byte shuffle's reach: only the 64-byte
  // two-source permutes take them many at a time.
  if (ActiveInstructionSet() == InstructionSet::Avx512Vbmi) return Expand8Avx512Vbmi(tables, in, count, out);
#endif
  return 0;
}

std::size_t ExpandIndexed4Blocks([[maybe_unused]] const PaletteTables& tables, [[maybe_unused]] const std::uint8_t* in,
                                 [[maybe_unused]] std::size_t count, [[maybe_unused]] std::uint8_t* out) {
  std::size_t done = 0;
#if defined(PNM_HAVE_X86_KERNELS)
  const InstructionSet set = ActiveInstructionSet();
  if (set == InstructionSet::Avx512Vbmi) done = Expand4Avx512Vbmi(tables, in, count, out);
  if (set >= InstructionSet::Avx2) done += Expand4Avx2(tables, in + done / 2, count - done, out + 3 * done);
  if (set >= InstructionSet::Ssse3) done += Expand4Ssse3(tables, in + done / 2, count - done, out + 3 * done);
#endif
  return done;
}

std::size_t CopyInvertedBitsBlocks([[maybe_unused]] std::uint8_t* out, [[maybe_unused]] const std::uint8_t* in,
                                   [[maybe_unused]] std::size_t count) {
  std::size_t done = 0;
#if defined(PNM_HAVE_X86_KERNELS)
  const InstructionSet set = ActiveInstructionSet();
  if (set == InstructionSet::Avx512Vbmi) done = CopyInvertedAvx512(out, in, count);
  if (set >= InstructionSet::Avx2) done += CopyInvertedAvx2(out + done, in + done, count - done);
#endif
  return done;
}

void NarrowPixelsIntoLines(std::uint8_t* out, const std::uint8_t* lowest, std::size_t count) {
  std::size_t done = 0;
#if defined(PNM_HAVE_X86_KERNELS)
  const InstructionSet set = ActiveInstructionSet();
  if (set == InstructionSet::Avx512Vbmi) done = NarrowRowsAvx512Vbmi(out, lowest, count, 3, kWideNarrowPixels, 0);
  // The rows left are the lowest ones.
  if (set >= InstructionSet::Ssse3) done += NarrowRowsSsse3(out + 3 * done, lowest, count - done, 3, kNarrowPixels, 0);
#endif
  for (std::size_t k = done; k < count; ++k) {
    const std::uint8_t* row = lowest + 4 * (count - 1 - k);
    out[3 * k] = row[2];
    out[3 * k + 1] = row[1];
    out[3 * k + 2] = row[0];
  }
}

void NarrowBitmapRowsIntoLines(std::uint8_t* out, const std::uint8_t* lowest, std::size_t count, std::size_t lineBytes,
                               std::uint8_t flip) {
  std::size_t done = 0;
#if defined(PNM_HAVE_X86_KERNELS)
  const InstructionSet set = ActiveInstructionSet();
  if (set == InstructionSet::Avx512Vbmi)
    done = NarrowRowsAvx512Vbmi(out, lowest, count, lineBytes, kWideNarrowBitmapLines[lineBytes - 1], flip);
  if (set >= InstructionSet::Ssse3)
    done += NarrowRowsSsse3(out + lineBytes * done, lowest, count - done, lineBytes, kNarrowBitmapLines[lineBytes - 1],
                            flip);
#endif
  for (std::size_t k = done; k < count; ++k) {
    const std::uint8_t* row = lowest + 4 * (count - 1 - k);
    for (std::size_t i = 0; i < lineBytes; ++i) out[k * lineBytes + i] = row[i] ^ flip;
  }
}

void NarrowIndexed8IntoLines(const PaletteTables& tables, std::uint8_t* out, const std::uint8_t* lowest,
                             std::size_t count) {
  ExpandIndexedScalar(tables, 0, count, out,
                      [lowest, count](std::size_t line) { return lowest[4 * (count - 1 - line)]; });
}
