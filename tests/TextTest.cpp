// Text both ways between UTF-16 and UTF-8, and host text cut into fixed fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "HostText.h"

namespace {

// The code units of a UTF-16 string, for a readable failure.
std::string Units(const std::u16string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (char16_t unit : text) {
    out += " U+";
    // The shifts 12, 8, 4, 0 take the highest four bits first, so 0x00E9 prints as U+00E9. A
    // surrogate pair shows as two units, U+D83D U+DE00.
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(unit >> shift) & 0xF];
  }
  return out;
}

// Each form is the input of one conversion and the expected result of the other, so a row must
// hold the same text twice.
struct WellFormedCase {
  const char* name;
  std::string utf8;
  std::u16string utf16;
};

// Text that is valid in both forms converts to the same text either way.
const WellFormedCase kWellFormed[] = {
    {"empty", "", u""},
    {"ASCII", "P6 image.ppm", u"P6 image.ppm"},
    {"two bytes, the first and last", "\xC2\x80\xDF\xBF", u"\u0080\u07FF"},
    {"three bytes, the first and last", "\xE0\xA0\x80\xEF\xBF\xBF", u"\u0800\uFFFF"},
    {"three bytes beside the surrogates", "\xED\x9F\xBF\xEE\x80\x80", u"\uD7FF\uE000"},
    {"U+FFFD itself", "\xEF\xBF\xBD", u"\uFFFD"},
    {"four bytes: a surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
    {"four bytes, the first and last", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", u"\U00010000\U0010FFFF"},
    {"a name of every length", "r\xC3\xA9sum\xC3\xA9-\xE7\x94\xBB-\xF0\x9F\x98\x80.ppm",
     u"r\u00e9sum\u00e9-\u753b-\U0001F600.ppm"},
};

TEST(Text, WellFormedTextConvertsBothWays) {
  for (const WellFormedCase& c : kWellFormed) {
    SCOPED_TRACE(c.name);
    std::u16string utf16;
    EXPECT_TRUE(Utf8ToUtf16(c.utf8, utf16));
    EXPECT_EQ(utf16, c.utf16) << Units(utf16);
    std::string utf8;
    EXPECT_TRUE(Utf16ToUtf8(c.utf16, utf8));
    EXPECT_EQ(utf8, c.utf8);
    // The same through the host's code units, as a path travels.
    EXPECT_EQ(Utf8Of(HostPathOfUtf8(c.utf8)), c.utf8);
    // Compared in UTF-16 as well, so the host path must give back the units it was made from.
    EXPECT_EQ(Utf16Of(HostPathOf(c.utf16)), c.utf16);
  }
}

struct IllFormedUtf8Case {
  const char* name;
  std::string utf8;
  std::u16string utf16;  // each ill-formed part one U+FFFD, nothing after it lost
};

// A part is the longest run that could still begin a valid sequence. E2 82 before a letter is one
// part, so one U+FFFD; in E0 80 AF the 80 may not follow E0, so each of the three bytes is a part
// of its own.
const IllFormedUtf8Case kIllFormedUtf8[] = {
    {"a lone continuation byte", "a\x80z", u"a\uFFFDz"},
    {"a byte no sequence starts with", "\xFF\xFE", u"\uFFFD\uFFFD"},
    {"a sequence cut by a letter", "\xE2\x82Z", u"\uFFFDZ"},
    {"a sequence cut by the end", "ab\xF0\x9F\x98", u"ab\uFFFD"},
    {"a four-byte sequence cut between letters", "a\xF0\x9F\x98z", u"a\uFFFDz"},
    {"a lead byte followed by another lead", "\xC3\xC3\xA9", u"\uFFFD\u00e9"},
    {"an overlong two-byte zero", "\xC0\x80", u"\uFFFD\uFFFD"},
    {"an overlong three-byte form", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
    {"an overlong four-byte form", "\xF0\x8F\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"an encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"a five-byte form", "\xF8\x88\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
};

TEST(Text, IllFormedUtf8BecomesOneReplacementPerPart) {
  for (const IllFormedUtf8Case& c : kIllFormedUtf8) {
    SCOPED_TRACE(c.name);
    std::u16string utf16;
    // True is expected here too: ill-formed input is replaced, not reported as a failure.
    EXPECT_TRUE(Utf8ToUtf16(c.utf8, utf16));
    EXPECT_EQ(utf16, c.utf16) << Units(utf16);
  }
}

struct UnpairedCase {
  const char* name;
  std::u16string utf16;
  std::string replaced;  // as printed: U+FFFD (EF BF BD) in place of each
};

// In the last row the first D83D has no low surrogate after it and is replaced, while the second
// pairs with DE00: 0x10000 + (0x3D << 10) + 0x200 = U+1F600, which is F0 9F 98 80.
const UnpairedCase kUnpaired[] = {
    {"a lone high surrogate", u"a\xD83Dz", "a\xEF\xBF\xBDz"},
    {"a lone low surrogate", u"a\xDE00z", "a\xEF\xBF\xBDz"},
    {"a high surrogate at the end", u"ab\xD83D", "ab\xEF\xBF\xBD"},
    {"a pair in the wrong order", u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"two highs, then a low", u"\xD83D\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
};

TEST(Text, AnUnpairedSurrogateIsRefusedForAPathAndReplacedForPrinting) {
  for (const UnpairedCase& c : kUnpaired) {
    SCOPED_TRACE(c.name);
    // The old content shows that a successful conversion replaces the string instead of appending
    // to it. What a refusal leaves in it is not checked.
    std::string utf8 = "left over";
    EXPECT_FALSE(Utf16ToUtf8(c.utf16, utf8, UnpairedSurrogate::Refuse));
    EXPECT_TRUE(Utf16ToUtf8(c.utf16, utf8, UnpairedSurrogate::Replace));
    EXPECT_EQ(utf8, c.replaced);
    EXPECT_EQ(Utf8Of(HostPathOf(c.utf16)), c.replaced);
    // HostPathOf must carry the unpaired unit through unchanged, so that this check can still find
    // it; only Utf8Of on the line before replaces it.
    EXPECT_FALSE(HasOnlyPairedSurrogates(HostPathOf(c.utf16).c_str()));
  }
}

TEST(Text, AFieldsTextEndsAtItsZeroOrItsCapacity) {
  // The zero at index 2 hides c and d from the first call. The second starts past it and finds no
  // zero in its two units, so the capacity has to stop it.
  const Utf16Char field[] = {u'a', u'b', 0, u'c', u'd'};
  EXPECT_EQ(FieldText(field, 5), u"ab");
  EXPECT_EQ(FieldText(field + 3, 2), u"cd");
  EXPECT_EQ(FieldText(field, 0), u"");
}

TEST(CopyTextToField, CutsToCapacityMinusOneAndTerminates) {
  struct Case {
    std::size_t capacity;
    std::u16string expected;
  };
  // One unit of the capacity goes to the zero: 4 leaves room for abc, 5 is the first to hold all
  // of abcd, and 6 must give the same text.
  const Case cases[] = {{1, u""}, {2, u"a"}, {4, u"abc"}, {5, u"abcd"}, {6, u"abcd"}};
  for (const Case& c : cases) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity));
    Utf16Char field[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    CopyTextToField(field, c.capacity, u"abcd");
    EXPECT_EQ(std::u16string(field, field + c.expected.size()), c.expected);
    EXPECT_EQ(field[c.expected.size()], 0);
    // The 9 after the terminator must survive even where it lies inside the capacity, as at
    // capacity 6, so the rest of the field is not filled with zeros.
    EXPECT_EQ(field[c.expected.size() + 1], 9);
  }
  Utf16Char untouched[1] = {9};
  // With capacity 0 there is no room even for the terminator, so nothing may be written.
  CopyTextToField(untouched, 0, u"abcd");
  EXPECT_EQ(untouched[0], 9);
}

TEST(FormatTextToField, ReplacesTheArgumentAndCuts) {
  Utf16Char field[16];
  // The result is 3 + 11 + 1 = 15 units, which with the zero fills the 16 exactly. At capacity 6
  // below, the cut falls inside the argument after five units.
  FormatTextToField(field, 16, u"v (%s)", "Aug  1 2021");
  EXPECT_EQ(std::u16string(field, field + 14), u"v (Aug  1 2021");
  EXPECT_EQ(field[14], u')');
  EXPECT_EQ(field[15], 0);
  FormatTextToField(field, 6, u"v (%s)", "Aug  1 2021");
  EXPECT_EQ(std::u16string(field, field + 5), u"v (Au");
  EXPECT_EQ(field[5], 0);
}

// Into a caller's buffer: the length is always told, the text and its zero
// written only when both fit, and no byte past the capacity is touched.
TEST(Utf16ToUtf8IntoABuffer, TellsTheLengthAndWritesOnlyWhatFits) {
  const HostPath text = HostPathOf(u"a\u00e9\U0001F600");  // 1 + 2 + 4 bytes
  const std::string utf8 = "a\xC3\xA9\xF0\x9F\x98\x80";
  // The text takes 7 bytes, so 7 is the capacity that holds the text but not its zero, and 8 is
  // the first that holds both. The buffer of 12 keeps at least three guard bytes beyond the
  // largest capacity.
  for (std::size_t capacity = 0; capacity <= 9; ++capacity) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    char out[12];
    std::fill(std::begin(out), std::end(out), '#');
    EXPECT_EQ(Utf16ToUtf8(text.c_str(), out, capacity), utf8.size());
    for (std::size_t i = capacity; i < sizeof out; ++i) EXPECT_EQ(out[i], '#') << "byte " << i;
    // Below 8 the bytes inside the capacity are not checked; only the returned length and the
    // guard bytes are.
    if (capacity > utf8.size()) {
      EXPECT_EQ(std::string(out), utf8);
    }
  }
  struct Unpaired {
    const char* name;
    HostPath text;
  };
  // The values sit on the edges of the surrogate ranges: D800 and DBFF are the first and last high
  // ones, DC00 the first low one.
  const Unpaired unpaired[] = {
      {"a lone high surrogate", HostPath{Utf16Char('a'), Utf16Char(0xD800), Utf16Char('b')}},
      {"a lone low surrogate", HostPath{Utf16Char(0xDC00)}},
      {"a high surrogate at the end", HostPath{Utf16Char('a'), Utf16Char(0xDBFF)}},
  };
  for (const Unpaired& u : unpaired) {
    char out[16];
    // The buffer has ample room for these short texts, so this result can only come from the
    // unpaired unit.
    EXPECT_EQ(Utf16ToUtf8(u.text.c_str(), out, sizeof out), kUnpairedSurrogate) << u.name;
  }
}

}  // namespace
