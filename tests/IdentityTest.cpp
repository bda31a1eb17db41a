// Registration and recognition, called through the loaded module.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ModuleUnderTest.h"
#include "PnmVersion.h"
#include "HostText.h"

namespace {

// N is deduced from the array, so each field is read with its own length as the bound and no size
// is repeated by hand.
template <std::size_t N>
std::u16string Text(const Utf16Char (&field)[N]) {
  return FieldText(field, N);
}

// A record full of a recognisable pattern, so that any stray write shows.
PlugInInfo PatternedInfo(std::uint32_t version) {
  PlugInInfo info;
  std::memset(&info, 0xA5, sizeof info);
  // The version goes in after the fill, which would overwrite it. The module reads it to decide
  // whether to fill the record.
  info.interfaceVersion = version;
  return info;
}

// The registration's version text as hosts know it, whatever the file's
// version: the build date is its only part that changes.
constexpr char16_t kVersionPrefix[] = u"QEL PNM Codec 1.2 (";

std::u16string ExpectedVersionText() { return kVersionPrefix + Utf8ToUtf16(PNM_BUILD_DATE) + u")"; }

// The compiler's __DATE__ form, which the date taken from SOURCE_DATE_EPOCH
// must copy: an English month, a day padded with a space, four digits.
bool HasCompilerDateForm(const std::u16string& date) {
  static const std::u16string months[] = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                          u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};
  auto isDigit = [](char16_t c) { return c >= u'0' && c <= u'9'; };
  // Units 0 to 2 hold the month, 4 and 5 the day, 7 to 10 the year, with spaces at 3 and 6. The
  // length is tested first, so the indexing here and below stays inside the text.
  if (date.size() != 11 || date[3] != u' ' || date[6] != u' ') return false;
  bool knownMonth = false;
  for (const std::u16string& month : months) knownMonth = knownMonth || date.compare(0, 3, month) == 0;
  // A padded day such as " 5" passes, while "05" does not, because this form has no leading zero.
  const bool day = (date[4] == u' ' || (date[4] >= u'1' && date[4] <= u'3')) && isDigit(date[5]);
  const bool year = isDigit(date[7]) && isDigit(date[8]) && isDigit(date[9]) && isDigit(date[10]);
  return knownMonth && day && year;
}

using GetPlugInInfo = ModuleTest;
using GetPlugInFiles = ModuleTest;
using IsFormat = ModuleTest;

TEST_F(GetPlugInInfo, FillsEveryFieldAndLeavesTheHostAreaAlone) {
  PlugInInfo info = PatternedInfo(2);
  // Copied before the call, so that the host area can be compared with the pattern it held.
  const PlugInInfo before = info;
  ASSERT_EQ(module.getPlugInInfo(&info), 1);

  EXPECT_EQ(info.interfaceVersion, 2u);
  EXPECT_EQ(std::memcmp(info.hostArea, before.hostArea, sizeof info.hostArea), 0);
  EXPECT_EQ(Text(info.formatName), u"PNM - Portable Any Map");
  EXPECT_EQ(Text(info.defaultExtension), u"pnm");
  EXPECT_EQ(Text(info.extensionList), u"pnm|ppm|pgm|pbm");
  EXPECT_EQ(Text(info.filterDescription), u"PNM - Portable Any Map (*.pnm;*.pbm;*.ppm;*.pgm)");
  // The name takes 22 units, the space and opening bracket 2, the patterns 23 and the closing
  // bracket 1: 48 in all, at indices 0 to 47. Index 48 held 0xA5A5 before the call, so a zero
  // there was written by the module.
  EXPECT_EQ(info.filterDescription[48], 0) << "the zero follows the 48 code units at once";
  EXPECT_EQ(Text(info.filterPattern), u"*.pnm;*.pbm;*.ppm;*.pgm");
  for (std::uint32_t flag : info.enableFlags) EXPECT_EQ(flag, 1u);
  // The module and the test take the date from the same generated header (when
  // that says __DATE__, both are compiled in the same run).
  EXPECT_EQ(Text(info.versionText), ExpectedVersionText());
  EXPECT_EQ(Text(info.authorText), u"Tovelmar");
  // Adjacent literals are joined and the u prefix applies to the whole, which makes the macro's
  // text char16_t like the field's.
  EXPECT_EQ(Text(info.webText), u"" PNM_WEB_ADDRESS);
}

TEST_F(GetPlugInInfo, VersionTextCarriesTheBuildDateInTheCompilerForm) {
  // The texts and the numbers of the version come from one place and agree.
  EXPECT_EQ(std::string(PNM_VERSION_TEXT), std::to_string(PNM_VERSION_MAJOR) + "." + std::to_string(PNM_VERSION_MINOR) +
                                               "." + std::to_string(PNM_VERSION_PATCH));
  PlugInInfo info = PatternedInfo(2);
  ASSERT_EQ(module.getPlugInInfo(&info), 1);
  const std::u16string text = Text(info.versionText);
  const std::u16string prefix = kVersionPrefix;
  ASSERT_EQ(text.compare(0, prefix.size(), prefix), 0);
  ASSERT_EQ(text.back(), u')');
  const std::u16string date = text.substr(prefix.size(), text.size() - prefix.size() - 1);
  EXPECT_TRUE(HasCompilerDateForm(date)) << "date: " << Utf16ToUtf8(date);
}

TEST_F(GetPlugInInfo, RefusesOtherVersionsWithoutWriting) {
  // The neighbours of the accepted version 2, and both ends of the unsigned range.
  for (std::uint32_t version : {0u, 1u, 3u, 0xFFFFFFFFu}) {
    SCOPED_TRACE("version " + std::to_string(version));
    PlugInInfo info = PatternedInfo(version);
    const PlugInInfo before = info;
    EXPECT_EQ(module.getPlugInInfo(&info), 0);
    EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0) << "the record was written";
  }
  // The version lies inside the record, so the module must test for null before it reads it.
  EXPECT_EQ(module.getPlugInInfo(nullptr), 0);
}

TEST_F(GetPlugInFiles, CutsTheNameToTheCapacity) {
  struct Case {
    std::int32_t capacity;
    std::u16string expected;  // the text before the first zero
  };
  // The capacity counts the closing zero. The name has 11 units, so capacity 12 just holds it, 11
  // loses the last letter, 5 leaves four letters and 1 leaves only the zero. A cut name still
  // returns 1.
  const Case cases[] = {
      {1, u""}, {5, u"QEL_"}, {11, u"QEL_PNM.dl"}, {12, u"QEL_PNM.dll"}, {40, u"QEL_PNM.dll"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity));
    // Longer than the largest capacity, 40, so that a write past the stated capacity still lands
    // in the buffer and is seen.
    std::vector<Utf16Char> buffer(64, 0x7777);
    EXPECT_EQ(module.getPlugInFiles(buffer.data(), c.capacity), 1);
    EXPECT_EQ(FieldText(buffer.data(), buffer.size()), c.expected);
    EXPECT_EQ(buffer[c.expected.size()], 0);
    const auto zero = buffer.begin() + static_cast<std::ptrdiff_t>(c.expected.size());
    const std::vector<Utf16Char> after(zero + 1, buffer.end());
    // This also rules out padding with zeros: at capacity 40 the name and its zero take units 0 to
    // 11, and units 12 to 39 must keep 0x7777.
    EXPECT_EQ(after, std::vector<Utf16Char>(after.size(), 0x7777)) << "units after the zero were written";
  }
}

TEST_F(GetPlugInFiles, ZeroNegativeAndNullCapacities) {
  const auto getFiles = module.getPlugInFiles;
  Utf16Char buffer[4] = {0x7777, 0x7777, 0x7777, 0x7777};
  // The order matters, as both calls share the buffer: the call with capacity 0 must find unit 0
  // untouched, and the negative one then puts a zero there.
  EXPECT_EQ(getFiles(buffer, 0), 1);
  EXPECT_EQ(buffer[0], 0x7777) << "capacity 0 writes nothing";
  EXPECT_EQ(getFiles(buffer, -1), 1);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[1], 0x7777) << "a negative capacity writes one zero";
  EXPECT_EQ(getFiles(nullptr, 12), 0);
}

TEST_F(IsFormat, LooksAtTwoOfFourBytes) {
  const std::uint8_t p6[] = {'P', '6', '\n', '1'};
  // The mark follows ten zero bytes, so a check that ignores the offset finds no P. The 0xFF bytes
  // after it must not influence the answer.
  const std::uint8_t at10[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'P', '3', 0xFF, 0xFF};
  struct Case {
    const std::uint8_t* data;
    std::uint64_t offset, size;
    std::int32_t expected;
    const char* what;
  };
  const std::uint8_t lower[] = {'p', '6', '\n', '1'};
  const std::uint8_t letter[] = {'P', 'X', '\n', '1'};
  const std::uint8_t p0[] = {'P', '0', 0, 0};
  const std::uint8_t p9[] = {'P', '9', 0, 0};
  // Four bytes must remain from the offset on, though only the letter and the digit are examined:
  // 14 - 10 = 4 is enough, 14 - 11 = 3 is not.
  const Case cases[] = {
      {p6, 0, 4, 1, "P6 in four bytes"},
      {p6, 0, 3, 0, "only three bytes"},
      {p6, 0, 0, 0, "size 0"},
      {nullptr, 0, 4, 0, "null data"},
      {lower, 0, 4, 0, "lower-case p"},
      {letter, 0, 4, 0, "a letter for the digit"},
      {p0, 0, 4, 1, "P0 is accepted"},
      {p9, 0, 4, 1, "P9 is accepted"},
      {at10, 10, 14, 1, "at offset 10 of 14 bytes"},
      {at10, 11, 14, 0, "three bytes left at offset 11"},
      {at10, 14, 14, 0, "offset at the end"},
      // offset + 4 wraps to 2 here: the bound must not be computed that way.
      {at10, 0xFFFFFFFFFFFFFFFEull, 14, 0, "offset near 2^64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(module.isFormat(c.data, c.offset, c.size), c.expected);
  }
}

}  // namespace
