// The plain kernels, portable and vector side by side, and the one choice
// among them.
#include "PlainKernels.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "InstructionSet.h"

// As in RowKernels.cpp: PNM_PORTABLE_KERNELS builds the portable path alone.
#if defined(__x86_64__) && !defined(PNM_PORTABLE_KERNELS)
#include <cpuid.h>
#include <immintrin.h>
#define PNM_HAVE_X86_KERNELS 1
#endif

// Every vector helper is inlined into its loop, for the reason
// RowKernels.cpp gives (the Windows stack's alignment). The kernels count
// bits with POPCNT, which every processor they are chosen for has; the bit
// helpers they share are inlined so that their counts are compiled so.
#define PNM_SSSE3 __attribute__((target("ssse3,popcnt"), always_inline)) inline
#define PNM_AVX2 __attribute__((target("avx2,popcnt"), always_inline)) inline
#define PNM_BITS __attribute__((always_inline)) inline

namespace {

bool IsWhiteSpace(std::uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::uint8_t Reduced(std::uint32_t value, std::uint32_t shift) { return static_cast<std::uint8_t>(value >> shift); }

// ---- The portable path --------------------------------------------------------------

// Up to seven digits and their white-space terminator in the eight bytes
// at `p`, found with a byte-parallel test and converted with three
// multiplications instead of a branch per digit. Returns the bytes used,
// terminator included, or 0 when the number is longer or not ended by white
// space (the exact reader then takes it).
std::size_t ParseEightBytes(const std::uint8_t* p, std::uint32_t& value) {
  std::uint64_t bytes = 0;  // byte i of the text at bits 8i
  for (int i = 7; i >= 0; --i) bytes = (bytes << 8) | p[i];
  const std::uint64_t offsets = bytes ^ 0x3030303030303030u;  // "0".."9" become 0..9
  // A byte's top bit ends up set unless it is 0..9; the low seven bits are
  // added alone so that no carry crosses into the next byte.
  const std::uint64_t notDigit =
      (((offsets & 0x7F7F7F7F7F7F7F7Fu) + 0x7676767676767676u) | offsets) & 0x8080808080808080u;
  if (notDigit == 0) return 0;
  const int count = std::countr_zero(notDigit) / 8;
  if (count == 0 || !IsWhiteSpace(static_cast<std::uint8_t>((bytes >> (8 * count)) & 0xFF))) return 0;
  // The digits moved to the top bytes, zeros (leading zeros) below them,
  // then combined pairwise: 2, 4, then 8 digits.
  std::uint64_t x = (offsets & 0x0F0F0F0F0F0F0F0Fu) << (8 * (8 - count));
  x = (x * 10 + (x >> 8)) & 0x00FF00FF00FF00FFu;
  x = (x * 100 + (x >> 16)) & 0x0000FFFF0000FFFFu;
  x = (x * 10000 + (x >> 32)) & 0xFFFFFFFFu;
  value = static_cast<std::uint32_t>(x);
  return static_cast<std::size_t>(count) + 1;
}

// One number at a time while each lies wholly in the text with eight bytes
// to spare. The white space it skips before stopping is what the exact
// reader would skip.
PlainRun ReadPortable(const std::uint8_t* text, std::size_t bytes, std::uint32_t shift, std::uint8_t* out,
                      std::size_t count, std::uint32_t& previous) {
  const std::uint8_t* p = text;
  const std::uint8_t* end = text + bytes;
  std::size_t done = 0;
  while (done < count) {
    while (p < end && IsWhiteSpace(*p)) ++p;
    if (end - p < 8) break;
    std::uint32_t value = 0;
    const std::size_t used = ParseEightBytes(p, value);
    if (used == 0) break;
    p += used;
    previous = value;
    out[done++] = Reduced(value, shift);
  }
  return PlainRun{static_cast<std::size_t>(p - text), done};
}

// ---- What the vector kernels share --------------------------------------------------

#if defined(PNM_HAVE_X86_KERNELS)

// The longest number a vector kernel converts: five digits give every
// sample of maximum values up to 65535 (16-bit lanes, exact modulo 2^16,
// which is all a shift of at most 8 keeps). With shift 0 (maximum values up
// to 255) three digits suffice and cost less.
constexpr int kLongDigits = 5;
constexpr int kShortDigits = 3;

// A block of text as bits: bit i stands for byte i of the block.
struct BlockBits {
  std::uint64_t digits;
  std::uint64_t white;
};

// The positions of the set bits of a byte, in rising order, as byte-shuffle
// indexes; the unused places select zero.
struct PackTable {
  std::uint8_t index[256][8];
};

constexpr PackTable MakePackTable() {
  PackTable table{};
  for (int mask = 0; mask < 256; ++mask) {
    int k = 0;
    for (int bit = 0; bit < 8; ++bit)
      if ((mask >> bit) & 1) table.index[mask][k++] = static_cast<std::uint8_t>(bit);
    for (; k < 8; ++k) table.index[mask][k] = 0x80;
  }
  return table;
}

alignas(64) constexpr PackTable kPackTable = MakePackTable();

// The lanes (one candidate sample per byte of the block) at the bits of
// `ends`, packed in order to `out`, eight lanes at a time. Writes up to 8
// bytes past the last sample.
template <std::size_t kBlock>
PNM_SSSE3 void PackSamples(const std::uint8_t* lanes, std::uint64_t ends, std::uint8_t* out) {
  for (std::size_t group = 0; group < kBlock / 8; ++group) {
    const auto bits = static_cast<unsigned>((ends >> (8 * group)) & 0xFF);
    const __m128i source = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(lanes + 8 * group));
    const __m128i index = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPackTable.index[bits]));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(source, index));
    out += std::popcount(bits);
  }
}

bool IsDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// Where a vector kernel stands in its text.
struct VectorCursor {
  std::size_t consumed;  // just past the last terminator taken
  std::size_t stored;
  std::uint64_t digitsBefore;  // the previous block's digit bits; none before the first
};

template <std::size_t kBlock>
constexpr std::uint64_t kAllBits = kBlock == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << kBlock) - 1;

// Bit j: byte j - k of the block is a digit (`before`'s bytes for j < k),
// for k from 1 to 8.
template <std::size_t kBlock>
PNM_BITS std::uint64_t DigitsBack(std::uint64_t digits, std::uint64_t before, int k) {
  return ((digits << k) | (before >> (kBlock - static_cast<std::size_t>(k)))) & kAllBits<kBlock>;
}

// The first `n` set bits of `bits`.
PNM_BITS std::uint64_t FirstBits(std::uint64_t bits, std::size_t n) {
  std::uint64_t kept = 0;
  for (; n != 0; --n, bits &= bits - 1) kept |= bits & (0 - bits);
  return kept;
}

struct BlockEnds {
  std::uint64_t ends;  // the terminators whose samples are taken
  bool goOn;           // false where the kernel stops after them
};

// The numbers that end in the block: a terminator is a white-space byte
// after a digit, and its number is taken if it has at most kDigits digits,
// ends before anything the kernel leaves alone, and the row has room. The
// bytes before the kernel's start count as white space: the exact reader
// starts a number there too.
template <std::size_t kBlock, int kDigits>
PNM_BITS BlockEnds EndsToTake(BlockBits block, VectorCursor& cursor, std::size_t count) {
  const std::uint64_t before = cursor.digitsBefore;
  cursor.digitsBefore = block.digits;
  std::uint64_t ends = block.white & DigitsBack<kBlock>(block.digits, before, 1);
  std::uint64_t tooLong = ends;  // kDigits + 1 digits before the terminator
  for (int k = 2; k <= kDigits + 1; ++k) tooLong &= DigitsBack<kBlock>(block.digits, before, k);
  const std::uint64_t stops = (~(block.digits | block.white) & kAllBits<kBlock>) | tooLong;
  if (stops != 0) ends &= (stops & (0 - stops)) - 1;
  const std::size_t room = count - cursor.stored;
  const bool rowEnds = static_cast<std::size_t>(std::popcount(ends)) >= room;
  if (rowEnds) ends = FirstBits(ends, room);
  return BlockEnds{ends, stops == 0 && !rowEnds};
}

// The samples of `ends` stored; the text consumed up to the last one's terminator.
PNM_BITS void Advance(VectorCursor& cursor, std::uint64_t ends, std::size_t offset) {
  if (ends == 0) return;
  cursor.stored += static_cast<std::size_t>(std::popcount(ends));
  cursor.consumed = offset + static_cast<std::size_t>(64 - std::countl_zero(ends));
}

// The SSSE3 and AVX2 kernels' step: the lanes at the block's ends packed
// with the table, straight into the row while it has room for a block's
// samples and the packing's overshoot, the last ones through a small block.
// Returns false where the kernel stops.
template <std::size_t kBlock, int kDigits>
PNM_SSSE3 bool TakeBlock(BlockBits block, const std::uint8_t* lanes, std::size_t offset, VectorCursor& cursor,
                         std::uint8_t* out, std::size_t count) {
  const BlockEnds taken = EndsToTake<kBlock, kDigits>(block, cursor, count);
  constexpr std::size_t kMostSamples = kBlock / 2;
  if (count - cursor.stored >= kMostSamples + 8) {
    PackSamples<kBlock>(lanes, taken.ends, out + cursor.stored);
  } else if (taken.ends != 0) {
    std::uint8_t packed[kMostSamples + 8];
    PackSamples<kBlock>(lanes, taken.ends, packed);
    std::memcpy(out + cursor.stored, packed, static_cast<std::size_t>(std::popcount(taken.ends)));
  }
  Advance(cursor, taken.ends, offset);
  return taken.goOn;
}

// The number that ends just before the terminator at text[consumed - 1]:
// at most kLongDigits digits, all in the text.
std::uint32_t NumberBefore(const std::uint8_t* text, std::size_t consumed) {
  std::size_t start = consumed - 1;
  while (start != 0 && IsDigit(text[start - 1])) --start;
  std::uint32_t value = 0;
  for (std::size_t i = start; i < consumed - 1; ++i) value = value * 10u + static_cast<std::uint32_t>(text[i] - '0');
  return value;
}

// ---- SSSE3: 16 bytes a vector, 32 a step --------------------------------------------

// The previous block's digit values (0 where no digit) and digit mask.
struct Lookback128 {
  __m128i values, digits;
};

// The byte `k` places before each byte, the previous block's at the front.
template <int k>
PNM_SSSE3 __m128i Back(__m128i now, __m128i before) {
  return _mm_alignr_epi8(now, before, 16 - k);
}

PNM_SSSE3 __m128i TimesTen(__m128i x) {
  const __m128i five = _mm_add_epi8(_mm_add_epi8(_mm_add_epi8(x, x), _mm_add_epi8(x, x)), x);
  return _mm_add_epi8(five, five);
}

// Each byte's candidate sample: the number of up to kDigits digits that
// ends just before it, reduced (16-bit lanes, low 8 bits kept).
template <int kDigits>
PNM_SSSE3 __m128i CandidateSamples(__m128i values, __m128i digits, const Lookback128& back, __m128i shift) {
  const __m128i ones = Back<1>(values, back.values);
  const __m128i run1 = Back<1>(digits, back.digits);  // byte j - 1 is a digit
  const __m128i tens = _mm_and_si128(Back<2>(values, back.values), run1);
  const __m128i run2 = _mm_and_si128(run1, Back<2>(digits, back.digits));
  const __m128i hundreds = _mm_and_si128(Back<3>(values, back.values), run2);
  const __m128i low = _mm_add_epi8(ones, TimesTen(tens));  // at most 99
  __m128i high = hundreds;
  __m128i tenThousands = _mm_setzero_si128();
  if constexpr (kDigits == kLongDigits) {
    const __m128i run3 = _mm_and_si128(run2, Back<3>(digits, back.digits));
    const __m128i thousands = _mm_and_si128(Back<4>(values, back.values), run3);
    const __m128i run4 = _mm_and_si128(run3, Back<4>(digits, back.digits));
    tenThousands = _mm_and_si128(Back<5>(values, back.values), run4);
    high = _mm_add_epi8(hundreds, TimesTen(thousands));
  }
  const __m128i weights = _mm_set1_epi16(100 << 8 | 1);
  __m128i first = _mm_maddubs_epi16(_mm_unpacklo_epi8(low, high), weights);
  __m128i second = _mm_maddubs_epi16(_mm_unpackhi_epi8(low, high), weights);
  if constexpr (kDigits == kLongDigits) {
    // Wraps modulo 2^16, which keeps every bit a shift of at most 8 leaves.
    const __m128i zero = _mm_setzero_si128();
    const __m128i tenThousand = _mm_set1_epi16(10000);
    first = _mm_add_epi16(first, _mm_mullo_epi16(_mm_unpacklo_epi8(tenThousands, zero), tenThousand));
    second = _mm_add_epi16(second, _mm_mullo_epi16(_mm_unpackhi_epi8(tenThousands, zero), tenThousand));
    first = _mm_srl_epi16(first, shift);
    second = _mm_srl_epi16(second, shift);
  }
  const __m128i lowBytes = _mm_set1_epi16(0x00FF);
  return _mm_packus_epi16(_mm_and_si128(first, lowBytes), _mm_and_si128(second, lowBytes));
}

template <int kDigits>
PNM_SSSE3 BlockBits ClassifySsse3(const std::uint8_t* in, Lookback128& back, __m128i shift, std::uint8_t* lanes) {
  const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i offsets = _mm_sub_epi8(text, _mm_set1_epi8('0'));
  const __m128i digits = _mm_cmpeq_epi8(_mm_min_epu8(offsets, _mm_set1_epi8(9)), offsets);
  const __m128i fromTab = _mm_sub_epi8(text, _mm_set1_epi8('\t'));  // tab to carriage return: 0-4
  const __m128i white = _mm_or_si128(_mm_cmpeq_epi8(text, _mm_set1_epi8(' ')),
                                     _mm_cmpeq_epi8(_mm_min_epu8(fromTab, _mm_set1_epi8(4)), fromTab));
  const __m128i values = _mm_and_si128(offsets, digits);
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), CandidateSamples<kDigits>(values, digits, back, shift));
  back = Lookback128{values, digits};
  return BlockBits{static_cast<std::uint16_t>(_mm_movemask_epi8(digits)),
                   static_cast<std::uint16_t>(_mm_movemask_epi8(white))};
}

template <int kDigits>
__attribute__((target("ssse3,popcnt"))) PlainRun ReadSsse3(const std::uint8_t* text, std::size_t bytes,
                                                           std::uint32_t shift, std::uint8_t* out, std::size_t count) {
  Lookback128 back{_mm_setzero_si128(), _mm_setzero_si128()};
  const __m128i shiftCount = _mm_cvtsi32_si128(static_cast<int>(shift));
  VectorCursor cursor{0, 0, 0};
  alignas(16) std::uint8_t lanes[32];
  // Two vectors a step, so that the ends of 32 bytes are chosen at once.
  for (std::size_t offset = 0; offset + 32 <= bytes; offset += 32) {
    const BlockBits first = ClassifySsse3<kDigits>(text + offset, back, shiftCount, lanes);
    const BlockBits second = ClassifySsse3<kDigits>(text + offset + 16, back, shiftCount, lanes + 16);
    const BlockBits both{first.digits | second.digits << 16, first.white | second.white << 16};
    if (!TakeBlock<32, kDigits>(both, lanes, offset, cursor, out, count)) break;
  }
  return PlainRun{cursor.consumed, cursor.stored};
}

// ---- AVX2: 32 bytes a vector (two SSSE3 blocks side by side), 64 a step -------------

struct Lookback256 {
  __m256i values, digits;
};

// `before` is the previous block's upper lane and this block's lower one,
// so that each lane's byte shift finds the bytes before it.
template <int k>
PNM_AVX2 __m256i Back(__m256i now, __m256i before) {
  return _mm256_alignr_epi8(now, before, 16 - k);
}

PNM_AVX2 __m256i TimesTen(__m256i x) {
  const __m256i five = _mm256_add_epi8(_mm256_add_epi8(_mm256_add_epi8(x, x), _mm256_add_epi8(x, x)), x);
  return _mm256_add_epi8(five, five);
}

template <int kDigits>
PNM_AVX2 __m256i CandidateSamples(__m256i values, __m256i digits, const Lookback256& back, __m128i shift) {
  const __m256i valuesBefore = _mm256_permute2x128_si256(back.values, values, 0x21);
  const __m256i digitsBefore = _mm256_permute2x128_si256(back.digits, digits, 0x21);
  const __m256i ones = Back<1>(values, valuesBefore);
  const __m256i run1 = Back<1>(digits, digitsBefore);
  const __m256i tens = _mm256_and_si256(Back<2>(values, valuesBefore), run1);
  const __m256i run2 = _mm256_and_si256(run1, Back<2>(digits, digitsBefore));
  const __m256i hundreds = _mm256_and_si256(Back<3>(values, valuesBefore), run2);
  const __m256i low = _mm256_add_epi8(ones, TimesTen(tens));
  __m256i high = hundreds;
  __m256i tenThousands = _mm256_setzero_si256();
  if constexpr (kDigits == kLongDigits) {
    const __m256i run3 = _mm256_and_si256(run2, Back<3>(digits, digitsBefore));
    const __m256i thousands = _mm256_and_si256(Back<4>(values, valuesBefore), run3);
    const __m256i run4 = _mm256_and_si256(run3, Back<4>(digits, digitsBefore));
    tenThousands = _mm256_and_si256(Back<5>(values, valuesBefore), run4);
    high = _mm256_add_epi8(hundreds, TimesTen(thousands));
  }
  // The unpacks and the pack work lane by lane, so the bytes come back in order.
  const __m256i weights = _mm256_set1_epi16(100 << 8 | 1);
  __m256i first = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(low, high), weights);
  __m256i second = _mm256_maddubs_epi16(_mm256_unpackhi_epi8(low, high), weights);
  if constexpr (kDigits == kLongDigits) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i tenThousand = _mm256_set1_epi16(10000);
    first = _mm256_add_epi16(first, _mm256_mullo_epi16(_mm256_unpacklo_epi8(tenThousands, zero), tenThousand));
    second = _mm256_add_epi16(second, _mm256_mullo_epi16(_mm256_unpackhi_epi8(tenThousands, zero), tenThousand));
    first = _mm256_srl_epi16(first, shift);
    second = _mm256_srl_epi16(second, shift);
  }
  const __m256i lowBytes = _mm256_set1_epi16(0x00FF);
  return _mm256_packus_epi16(_mm256_and_si256(first, lowBytes), _mm256_and_si256(second, lowBytes));
}

template <int kDigits>
PNM_AVX2 BlockBits ClassifyAvx2(const std::uint8_t* in, Lookback256& back, __m128i shift, std::uint8_t* lanes) {
  const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  const __m256i offsets = _mm256_sub_epi8(text, _mm256_set1_epi8('0'));
  const __m256i digits = _mm256_cmpeq_epi8(_mm256_min_epu8(offsets, _mm256_set1_epi8(9)), offsets);
  const __m256i fromTab = _mm256_sub_epi8(text, _mm256_set1_epi8('\t'));
  const __m256i white = _mm256_or_si256(_mm256_cmpeq_epi8(text, _mm256_set1_epi8(' ')),
                                        _mm256_cmpeq_epi8(_mm256_min_epu8(fromTab, _mm256_set1_epi8(4)), fromTab));
  const __m256i values = _mm256_and_si256(offsets, digits);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), CandidateSamples<kDigits>(values, digits, back, shift));
  back = Lookback256{values, digits};
  return BlockBits{static_cast<std::uint32_t>(_mm256_movemask_epi8(digits)),
                   static_cast<std::uint32_t>(_mm256_movemask_epi8(white))};
}

template <int kDigits>
__attribute__((target("avx2,popcnt"))) PlainRun ReadAvx2(const std::uint8_t* text, std::size_t bytes,
                                                         std::uint32_t shift, std::uint8_t* out, std::size_t count) {
  Lookback256 back{_mm256_setzero_si256(), _mm256_setzero_si256()};
  const __m128i shiftCount = _mm_cvtsi32_si128(static_cast<int>(shift));
  VectorCursor cursor{0, 0, 0};
  alignas(32) std::uint8_t lanes[64];
  // Two vectors a step, so that the ends of 64 bytes are chosen at once.
  for (std::size_t offset = 0; offset + 64 <= bytes; offset += 64) {
    const BlockBits first = ClassifyAvx2<kDigits>(text + offset, back, shiftCount, lanes);
    const BlockBits second = ClassifyAvx2<kDigits>(text + offset + 32, back, shiftCount, lanes + 32);
    const BlockBits both{first.digits | second.digits << 32, first.white | second.white << 32};
    if (!TakeBlock<64, kDigits>(both, lanes, offset, cursor, out, count)) break;
  }
  return PlainRun{cursor.consumed, cursor.stored};
}

// ---- AVX-512 VBMI2: 64 bytes a step -------------------------------------------------

// The byte shifts are one two-source byte permute each (VBMI), the masks
// live in mask registers, and the samples at the ends are packed with one
// compress (VBMI2) and stored with a masked store, which writes nothing
// past them.
#define PNM_AVX512_VBMI2 __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt"), always_inline)) inline

struct Lookback512 {
  __m512i values;  // the previous block's digit values, 0 where no digit
};

alignas(64) constexpr std::uint8_t kByteIndexes[64] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                                       16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31,
                                                       32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47,
                                                       48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63};

// The byte `k` places before each byte: index 64 + j - k of the previous
// block followed by this one.
template <int k>
PNM_AVX512_VBMI2 __m512i Back(__m512i now, __m512i before) {
  const __m512i index = _mm512_add_epi8(_mm512_load_si512(kByteIndexes), _mm512_set1_epi8(64 - k));
  return _mm512_permutex2var_epi8(before, index, now);
}

PNM_AVX512_VBMI2 __m512i TimesTen(__m512i x) {
  const __m512i five = _mm512_add_epi8(_mm512_add_epi8(_mm512_add_epi8(x, x), _mm512_add_epi8(x, x)), x);
  return _mm512_add_epi8(five, five);
}

// As the narrower CandidateSamples, with the digit runs as bit masks:
// bit j of runK says bytes j - 1 to j - k are digits.
template <int kDigits>
PNM_AVX512_VBMI2 __m512i CandidateSamples(__m512i values, std::uint64_t digits, std::uint64_t before,
                                          const Lookback512& back, __m128i shift) {
  const std::uint64_t run1 = DigitsBack<64>(digits, before, 1);
  const std::uint64_t run2 = run1 & DigitsBack<64>(digits, before, 2);
  const __m512i ones = Back<1>(values, back.values);
  const __m512i tens = _mm512_maskz_mov_epi8(run1, Back<2>(values, back.values));
  const __m512i hundreds = _mm512_maskz_mov_epi8(run2, Back<3>(values, back.values));
  const __m512i low = _mm512_add_epi8(ones, TimesTen(tens));
  __m512i high = hundreds;
  __m512i tenThousands = _mm512_setzero_si512();
  if constexpr (kDigits == kLongDigits) {
    const std::uint64_t run3 = run2 & DigitsBack<64>(digits, before, 3);
    const std::uint64_t run4 = run3 & DigitsBack<64>(digits, before, 4);
    const __m512i thousands = _mm512_maskz_mov_epi8(run3, Back<4>(values, back.values));
    tenThousands = _mm512_maskz_mov_epi8(run4, Back<5>(values, back.values));
    high = _mm512_add_epi8(hundreds, TimesTen(thousands));
  }
  const __m512i weights = _mm512_set1_epi16(100 << 8 | 1);
  __m512i first = _mm512_maddubs_epi16(_mm512_unpacklo_epi8(low, high), weights);
  __m512i second = _mm512_maddubs_epi16(_mm512_unpackhi_epi8(low, high), weights);
  if constexpr (kDigits == kLongDigits) {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i tenThousand = _mm512_set1_epi16(10000);
    first = _mm512_add_epi16(first, _mm512_mullo_epi16(_mm512_unpacklo_epi8(tenThousands, zero), tenThousand));
    second = _mm512_add_epi16(second, _mm512_mullo_epi16(_mm512_unpackhi_epi8(tenThousands, zero), tenThousand));
    first = _mm512_srl_epi16(first, shift);
    second = _mm512_srl_epi16(second, shift);
  }
  const __m512i lowBytes = _mm512_set1_epi16(0x00FF);
  return _mm512_packus_epi16(_mm512_and_si512(first, lowBytes), _mm512_and_si512(second, lowBytes));
}

template <int kDigits>
__attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt"))) PlainRun ReadAvx512Vbmi2(
    const std::uint8_t* text, std::size_t bytes, std::uint32_t shift, std::uint8_t* out, std::size_t count) {
  Lookback512 back{_mm512_setzero_si512()};
  const __m128i shiftCount = _mm_cvtsi32_si128(static_cast<int>(shift));
  VectorCursor cursor{0, 0, 0};
  for (std::size_t offset = 0; offset + 64 <= bytes; offset += 64) {
    const __m512i block = _mm512_loadu_si512(text + offset);
    const __m512i offsets = _mm512_sub_epi8(block, _mm512_set1_epi8('0'));
    const std::uint64_t digits = _mm512_cmplt_epu8_mask(offsets, _mm512_set1_epi8(10));
    const std::uint64_t white =
        _mm512_cmpeq_epi8_mask(block, _mm512_set1_epi8(' ')) |
        _mm512_cmplt_epu8_mask(_mm512_sub_epi8(block, _mm512_set1_epi8('\t')), _mm512_set1_epi8(5));
    const __m512i values = _mm512_maskz_mov_epi8(digits, offsets);
    const __m512i lanes = CandidateSamples<kDigits>(values, digits, cursor.digitsBefore, back, shiftCount);
    back = Lookback512{values};
    const BlockEnds taken = EndsToTake<64, kDigits>(BlockBits{digits, white}, cursor, count);
    const auto stored = static_cast<unsigned>(std::popcount(taken.ends));
    _mm512_mask_storeu_epi8(out + cursor.stored, (std::uint64_t{1} << stored) - 1,
                            _mm512_maskz_compress_epi8(taken.ends, lanes));
    Advance(cursor, taken.ends, offset);
    if (!taken.goOn) break;
  }
  return PlainRun{cursor.consumed, cursor.stored};
}

// The vector kernel's run; it leaves the rest to the portable path.
PlainRun ReadVectors(PlainKernel kernel, const std::uint8_t* text, std::size_t bytes, std::uint32_t shift,
                     std::uint8_t* out, std::size_t count) {
  const bool shortNumbers = shift == 0;
  if (kernel == PlainKernel::Avx512Vbmi2)
    return shortNumbers ? ReadAvx512Vbmi2<kShortDigits>(text, bytes, shift, out, count)
                        : ReadAvx512Vbmi2<kLongDigits>(text, bytes, shift, out, count);
  if (kernel == PlainKernel::Avx2)
    return shortNumbers ? ReadAvx2<kShortDigits>(text, bytes, shift, out, count)
                        : ReadAvx2<kLongDigits>(text, bytes, shift, out, count);
  return shortNumbers ? ReadSsse3<kShortDigits>(text, bytes, shift, out, count)
                      : ReadSsse3<kLongDigits>(text, bytes, shift, out, count);
}

// The vector kernel while it takes numbers; where it stops, the portable
// path takes one number (a longer one, or one in the text's last bytes)
// and the kernel goes on after it. Stops where neither takes a number: the
// exact reader's turn, or the text's end.
PlainRun ReadWithVectors(PlainKernel kernel, const std::uint8_t* text, std::size_t bytes, std::uint32_t shift,
                         std::uint8_t* out, std::size_t count, std::uint32_t& previous) {
  PlainRun run{0, 0};
  while (run.stored < count) {
    const PlainRun fast =
        ReadVectors(kernel, text + run.consumed, bytes - run.consumed, shift, out + run.stored, count - run.stored);
    if (fast.stored != 0) previous = NumberBefore(text + run.consumed, fast.consumed);
    run = PlainRun{run.consumed + fast.consumed, run.stored + fast.stored};
    if (run.stored == count) break;
    const PlainRun one = ReadPortable(text + run.consumed, bytes - run.consumed, shift, out + run.stored, 1, previous);
    run = PlainRun{run.consumed + one.consumed, run.stored + one.stored};
    if (one.stored == 0) break;
  }
  return run;
}

#endif

// ---- The kernel chosen --------------------------------------------------------------

#if defined(PNM_HAVE_X86_KERNELS)
// What the plain kernels need beside the row kernels' detection: POPCNT
// for all of them (the first SSSE3 processors lack it), and VBMI2 beside
// AVX-512 VBMI (whose registers' state that detection found saved).
bool ProcessorHasPopcnt() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_POPCNT) != 0;
}

bool ProcessorHasVbmi2() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (c & bit_AVX512VBMI2) != 0;
}
#endif

// The widest kernel a set of the row kernels' detection runs.
PlainKernel KernelForSet(InstructionSet set) {
#if defined(PNM_HAVE_X86_KERNELS)
  if (!ProcessorHasPopcnt()) return PlainKernel::Portable;
  if (set >= InstructionSet::Avx512Vbmi && ProcessorHasVbmi2()) return PlainKernel::Avx512Vbmi2;
  if (set >= InstructionSet::Avx2) return PlainKernel::Avx2;
  if (set >= InstructionSet::Ssse3) return PlainKernel::Ssse3;
#endif
  static_cast<void>(set);
  return PlainKernel::Portable;
}

// Asked on first use; a plain atomic, for the reason InstructionSet.cpp gives.
constexpr auto kNotChosen = static_cast<PlainKernel>(-1);
std::atomic<PlainKernel> activeKernel{kNotChosen};

// Samples of more than 16 significant bits may have more digits than the
// vector kernels convert: the portable path takes them.
constexpr std::uint32_t kMostVectorShift = 8;

}  // namespace

PlainKernel ActivePlainKernel() {
  PlainKernel active = activeKernel.load(std::memory_order_relaxed);
  if (active != kNotChosen) return active;
  const PlainKernel widest = KernelForSet(DetectedInstructionSet());
  return activeKernel.compare_exchange_strong(active, widest, std::memory_order_relaxed) ? widest : active;
}

PlainKernel UsePlainKernelForTesting(PlainKernel wanted) {
  const PlainKernel used = std::min(wanted, KernelForSet(DetectedInstructionSet()));
  activeKernel.store(used, std::memory_order_relaxed);
  return used;
}

const char* PlainKernelName(PlainKernel kernel) {
  switch (kernel) {
    case PlainKernel::Portable: return "portable";
    case PlainKernel::Ssse3: return "SSSE3";
    case PlainKernel::Avx2: return "AVX2";
    case PlainKernel::Avx512Vbmi2: return "AVX-512 VBMI2";
  }
  return "?";
}

PlainRun ReadPlainSamples(const std::uint8_t* text, std::size_t bytes, std::uint32_t shift, std::uint8_t* out,
                          std::size_t count, std::uint32_t& previous) {
#if defined(PNM_HAVE_X86_KERNELS)
  const PlainKernel kernel = ActivePlainKernel();
  if (kernel != PlainKernel::Portable && shift <= kMostVectorShift)
    return ReadWithVectors(kernel, text, bytes, shift, out, count, previous);
#endif
  return ReadPortable(text, bytes, shift, out, count, previous);
}
