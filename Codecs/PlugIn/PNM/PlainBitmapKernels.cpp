// Plain bitmaps a block at a time: the classifying kernels side by side,
// and the one loop that puts the digits' bits into the rows.
#include "PlainBitmapKernels.h"

#include <algorithm>
#include <array>
#include <bit>

#include "PnmNumbers.h"
#include "PnmStream.h"

// As in RowKernels.cpp: PNM_PORTABLE_KERNELS builds the portable path on x86 too.
#if defined(__x86_64__) && !defined(PNM_PORTABLE_KERNELS)
#include <immintrin.h>
#define PNM_HAVE_X86_KERNELS 1
#endif

namespace {

// ---- Classifying a block ------------------------------------------------------

// The bytes a kernel classifies at a time; bit i of each mask is byte i.
constexpr std::size_t kBlockBytes = 32;

struct BlockMasks {
  std::uint32_t digits;  // "0" or "1"
  std::uint32_t ones;    // "1"
  std::uint32_t hashes;  // "#", a comment's start
};

// Blocks classified per kernel call, their masks kept on the stack; a
// comment drops the masks after it, as it consumes bytes they describe.
constexpr std::size_t kBatchBlocks = 64;

constexpr std::uint64_t kLowBits = 0x0101010101010101u;
constexpr std::uint64_t kHighBits = 0x8080808080808080u;

// Byte i of the text at bits 8i, whatever the processor's byte order.
std::uint64_t LoadWord(const std::uint8_t* p) {
  std::uint64_t word = 0;
  for (int i = 7; i >= 0; --i) word = (word << 8) | p[i];
  return word;
}

// The top bit of each byte of `word` that equals `byte`. Exact: the low
// seven bits are added alone, so no carry crosses into the next byte.
std::uint64_t BytesEqualTo(std::uint64_t word, std::uint8_t byte) {
  const std::uint64_t difference = word ^ (kLowBits * byte);
  const std::uint64_t nonZero = (((difference & ~kHighBits) + ~kHighBits) | difference) & kHighBits;
  return ~nonZero & kHighBits;
}

// Bit i is the top bit of byte i: the multiplication moves every byte's bit
// into the top byte without carries.
std::uint32_t TopBitsOf(std::uint64_t topBits) {
  return static_cast<std::uint32_t>(((topBits >> 7) * 0x0102040810204080u) >> 56);
}

// "0" and "1" are the bytes 0x30 and 0x31: with the low bit cleared, 0x30.
BlockMasks ClassifyPortable(const std::uint8_t* p) {
  BlockMasks masks{0, 0, 0};
  for (unsigned k = 0; k < kBlockBytes / 8; ++k) {
    const std::uint64_t word = LoadWord(p + 8 * k);
    masks.digits |= TopBitsOf(BytesEqualTo(word & ~kLowBits, '0')) << (8 * k);
    masks.ones |= TopBitsOf(BytesEqualTo(word, '1')) << (8 * k);
    masks.hashes |= TopBitsOf(BytesEqualTo(word, '#')) << (8 * k);
  }
  return masks;
}

#if defined(PNM_HAVE_X86_KERNELS)

std::uint32_t MaskSse2(__m128i equal) { return static_cast<std::uint32_t>(_mm_movemask_epi8(equal)); }

void ClassifyBlocksSse2(const std::uint8_t* p, std::size_t count, BlockMasks* masks) {
  const __m128i clearLowBit = _mm_set1_epi8(static_cast<char>(0xFE));
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i one = _mm_set1_epi8('1');
  const __m128i hash = _mm_set1_epi8('#');
  for (std::size_t k = 0; k < count; ++k, p += kBlockBytes) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    masks[k].digits = MaskSse2(_mm_cmpeq_epi8(_mm_and_si128(a, clearLowBit), zero)) |
                      MaskSse2(_mm_cmpeq_epi8(_mm_and_si128(b, clearLowBit), zero)) << 16;
    masks[k].ones = MaskSse2(_mm_cmpeq_epi8(a, one)) | MaskSse2(_mm_cmpeq_epi8(b, one)) << 16;
    masks[k].hashes = MaskSse2(_mm_cmpeq_epi8(a, hash)) | MaskSse2(_mm_cmpeq_epi8(b, hash)) << 16;
  }
}

__attribute__((target("avx2"))) void ClassifyBlocksAvx2(const std::uint8_t* p, std::size_t count, BlockMasks* masks) {
  const __m256i clearLowBit = _mm256_set1_epi8(static_cast<char>(0xFE));
  const __m256i zero = _mm256_set1_epi8('0');
  const __m256i one = _mm256_set1_epi8('1');
  const __m256i hash = _mm256_set1_epi8('#');
  for (std::size_t k = 0; k < count; ++k, p += kBlockBytes) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    masks[k].digits =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(v, clearLowBit), zero)));
    masks[k].ones = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, one)));
    masks[k].hashes = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, hash)));
  }
}

#endif

void ClassifyBlocks(PlainBitmapKernel kernel, const std::uint8_t* p, std::size_t count, BlockMasks* masks) {
#if defined(PNM_HAVE_X86_KERNELS)
  if (kernel == PlainBitmapKernel::Avx2) return ClassifyBlocksAvx2(p, count, masks);
  if (kernel == PlainBitmapKernel::Sse2) return ClassifyBlocksSse2(p, count, masks);
#endif
  static_cast<void>(kernel);
  for (std::size_t k = 0; k < count; ++k, p += kBlockBytes) masks[k] = ClassifyPortable(p);
}

// ---- The digits' bits, in file order ------------------------------------------

// Four bits of `ones` at the set bits of four of `digits`, packed low: the
// table is indexed by digits * 16 + ones.
constexpr std::array<std::uint8_t, 256> kPackedNibbles = [] {
  std::array<std::uint8_t, 256> table{};
  for (unsigned digits = 0; digits < 16; ++digits)
    for (unsigned ones = 0; ones < 16; ++ones) {
      unsigned packed = 0;
      unsigned count = 0;
      for (unsigned b = 0; b < 4; ++b)
        if ((digits >> b) & 1u) packed |= ((ones >> b) & 1u) << count++;
      table[digits * 16 + ones] = static_cast<std::uint8_t>(packed);
    }
  return table;
}();

// The bits set in `x`, without a library call where the processor's own
// instruction is not in the baseline.
unsigned CountBits(std::uint32_t x) {
  x = x - ((x >> 1) & 0x55555555u);
  x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0Fu;
  return (x * 0x01010101u) >> 24;
}

constexpr std::uint8_t kNibbleBits[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};

// Every other bit, from bit 0 on, packed into the low half.
std::uint32_t EvenBits(std::uint32_t x) {
  x &= 0x55555555u;
  x = (x | (x >> 1)) & 0x33333333u;
  x = (x | (x >> 2)) & 0x0F0F0F0Fu;
  x = (x | (x >> 4)) & 0x00FF00FFu;
  return (x | (x >> 8)) & 0x0000FFFFu;
}

// A block's pixels: the bits of its ones at its digits, packed low, in order.
struct BlockPixels {
  std::uint32_t ones;
  unsigned count;
};

// Blocks with this many other bytes or fewer (a line end among packed
// digits) drop them one at a time, the highest first.
constexpr unsigned kFewGaps = 4;

std::uint32_t WithoutGaps(std::uint32_t ones, std::uint32_t digits) {
  std::uint64_t packed = ones;
  for (std::uint32_t gaps = ~digits; gaps != 0;) {
    const auto at = static_cast<unsigned>(31 - std::countl_zero(gaps));
    packed = (packed & ((std::uint64_t{1} << at) - 1)) | ((packed >> (at + 1)) << at);
    gaps &= ~(1u << at);
  }
  return static_cast<std::uint32_t>(packed);
}

std::uint32_t ByNibbles(std::uint32_t ones, std::uint32_t digits) {
  std::uint32_t packed = 0;
  unsigned count = 0;
  for (unsigned i = 0; i < 32; i += 4) {
    const unsigned nibble = (digits >> i) & 15u;
    packed |= std::uint32_t{kPackedNibbles[nibble * 16 + ((ones >> i) & 15u)]} << count;
    count += kNibbleBits[nibble];
  }
  return packed;
}

// Digits written together and digits one byte apart take a shortcut.
BlockPixels PixelsOf(std::uint32_t ones, std::uint32_t digits) {
  if (digits == 0xFFFFFFFFu) return BlockPixels{ones, 32};
  if (digits == 0x55555555u) return BlockPixels{EvenBits(ones), 16};
  if (digits == 0xAAAAAAAAu) return BlockPixels{EvenBits(ones >> 1), 16};
  const unsigned count = CountBits(digits);
  return BlockPixels{count + kFewGaps >= 32 ? WithoutGaps(ones, digits) : ByNibbles(ones, digits), count};
}

// ---- The rows -------------------------------------------------------------------

// A row byte from eight pixels in file order, the first in bit 0 and 1 for
// "1": the first pixel in the top bit, and "0" (white) set.
constexpr std::array<std::uint8_t, 256> kRowBytes = [] {
  std::array<std::uint8_t, 256> table{};
  for (unsigned v = 0; v < 256; ++v) {
    unsigned row = 0;
    for (unsigned b = 0; b < 8; ++b) row |= (((v >> b) & 1u) ^ 1u) << (7 - b);
    table[v] = static_cast<std::uint8_t>(row);
  }
  return table;
}();

// The rows being filled: pixels come in file order into `pending` (bit 0
// first) and leave in whole bytes. Every row starts on a byte, so only a
// row's last byte is ever partly written.
struct BitmapRows {
  HostRows rows;
  std::size_t width;
  std::int32_t line;
  std::uint8_t* row;
  std::size_t x;  // the next pixel of the row to write, a multiple of 8
  std::uint64_t pending;
  unsigned pendingCount;  // below 32, and below what the row lacks, between calls
};

bool Done(const BitmapRows& out) { return out.line == out.rows.height; }

// The top `count` bits of the byte at `x` take those of `value`; the rest keep theirs.
void MergeTopBits(std::uint8_t* row, std::size_t x, unsigned count, std::uint8_t value) {
  const auto top = static_cast<std::uint8_t>(0xFF00u >> count);
  row[x / 8] = static_cast<std::uint8_t>((row[x / 8] & ~top) | (value & top));
}

void NextLine(BitmapRows& out) {
  out.x = 0;
  if (++out.line < out.rows.height) {
    out.row = RowForLine(out.rows, out.line);
  } else {
    out.pending = 0;
    out.pendingCount = 0;
  }
}

// Writes every whole byte `pending` holds, and the row's last byte once its
// pixels are there.
void Drain(BitmapRows& out) {
  while (!Done(out)) {
    const std::size_t left = out.width - out.x;
    if (left >= 8 && out.pendingCount >= 8) {
      const std::size_t bytes = std::min<std::size_t>(out.pendingCount / 8, left / 8);
      std::uint8_t* target = out.row + out.x / 8;
      for (std::size_t k = 0; k < bytes; ++k, out.pending >>= 8) target[k] = kRowBytes[out.pending & 0xFF];
      out.pendingCount -= static_cast<unsigned>(8 * bytes);
      out.x += 8 * bytes;
      if (out.x == out.width) NextLine(out);
    } else if (left < 8 && out.pendingCount >= left) {
      MergeTopBits(out.row, out.x, static_cast<unsigned>(left), kRowBytes[out.pending & 0xFF]);
      out.pending >>= left;
      out.pendingCount -= static_cast<unsigned>(left);
      NextLine(out);
    } else {
      return;
    }
  }
}

// Up to 32 pixels, bit 0 first. Inside a row they wait until 32 are
// pending and leave four bytes at once; the row's end takes the general
// way.
void PutPixels(BitmapRows& out, std::uint32_t ones, unsigned count) {
  out.pending |= std::uint64_t{ones} << out.pendingCount;
  out.pendingCount += count;
  if (out.x + out.pendingCount >= out.width) return Drain(out);
  if (out.pendingCount < 32) return;
  std::uint8_t* target = out.row + out.x / 8;
  for (unsigned k = 0; k < 4; ++k) target[k] = kRowBytes[(out.pending >> (8 * k)) & 0xFF];
  out.pending >>= 32;
  out.pendingCount -= 32;
  out.x += 32;
}

// The file ended: the pixels still pending are written, and the end is
// where they stop.
PlainBitmapEnd EndOfFile(BitmapRows& out) {
  Drain(out);
  if (out.pendingCount != 0) MergeTopBits(out.row, out.x, out.pendingCount, kRowBytes[out.pending & 0xFF]);
  return PlainBitmapEnd{out.line, out.x + out.pendingCount};
}

// The blocks the read-ahead holds whole, up to a batch; true when a comment
// stopped them, with the stream at its "#".
bool ReadBufferedBlocks(PnmStream& stream, BitmapRows& out, PlainBitmapKernel kernel) {
  const std::size_t blocks = std::min(BufferedBytes(stream) / kBlockBytes, kBatchBlocks);
  BlockMasks masks[kBatchBlocks];
  ClassifyBlocks(kernel, stream.buffer + stream.position, blocks, masks);
  for (std::size_t k = 0; k < blocks && !Done(out); ++k) {
    BlockMasks block = masks[k];
    if (block.hashes != 0) {
      const auto before = static_cast<unsigned>(std::countr_zero(block.hashes));
      const std::uint32_t keep = (1u << before) - 1u;
      const BlockPixels pixels = PixelsOf(block.ones & keep, block.digits & keep);
      PutPixels(out, pixels.ones, pixels.count);
      stream.position += before;
      return true;
    }
    const BlockPixels pixels = PixelsOf(block.ones, block.digits);
    PutPixels(out, pixels.ones, pixels.count);
    stream.position += kBlockBytes;
  }
  return false;
}

}  // namespace

PlainBitmapKernel PlainBitmapKernelFor(InstructionSet set) {
  if (set >= InstructionSet::Avx2) return PlainBitmapKernel::Avx2;
  return set >= InstructionSet::Sse2 ? PlainBitmapKernel::Sse2 : PlainBitmapKernel::Portable;
}

const char* PlainBitmapKernelName(PlainBitmapKernel kernel) {
  switch (kernel) {
    case PlainBitmapKernel::Portable: return "portable";
    case PlainBitmapKernel::Sse2: return "SSE2";
    case PlainBitmapKernel::Avx2: return "AVX2";
  }
  return "?";
}

PlainBitmapEnd ReadPlainBitmapPixels(PnmStream& stream, const HostRows& rows, std::size_t width) {
  const PlainBitmapKernel kernel = PlainBitmapKernelFor(ActiveInstructionSet());
  BitmapRows out{rows, width, 0, RowForLine(rows, 0), 0, 0, 0};
  while (!Done(out)) {
    if (BufferedBytes(stream) >= kBlockBytes && !ReadBufferedBlocks(stream, out, kernel)) continue;
    if (Done(out)) break;
    // A comment, or fewer bytes than a block before a refill: one
    // character, the exact way.
    const int c = NextChar(stream);
    if (c == kEndOfFile) return EndOfFile(out);
    if (c == '0' || c == '1') PutPixels(out, c == '1' ? 1u : 0u, 1);
  }
  return PlainBitmapEnd{rows.height, 0};
}
