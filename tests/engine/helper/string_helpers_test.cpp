/*
 * Pins down the text helpers with tables of input and expected output: splitting, trimming,
 * case-blind comparison, MD5 names and UTF-8 conversion. The rows concentrate on the borders, such
 * as empty input, repeated separators, zero bytes and malformed UTF-8. Strings with an embedded
 * zero are built with an explicit length, since a plain literal would end at the zero.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helper/code_conv.h"
#include "helper/string_helpers.h"

namespace {

using common::helper::iequalsString;
using common::helper::md5Hex;
using common::helper::splitString;
using common::helper::trimString;
namespace code_conv = common::helper::code_conv;

// Empty pieces are dropped at the start, in the middle and at the end, so "," gives no pieces at
// all. Empty text is the exception and gives one empty piece. The separator is matched as a whole
// string, so "--" and "\r\n" each work as one unit.
TEST(SplitString, Table) {
  const struct {
    std::string text, sep;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a\n\nb\n", "\n", {"a", "b"}},
      {"a,,b", ",", {"a", "b"}},
      {",a,b", ",", {"a", "b"}},
      {"a,b,", ",", {"a", "b"}},
      {"abc", ",", {"abc"}},
      {"", ",", {""}},
      {",", ",", {}},
      {"x--y----z", "--", {"x", "y", "z"}},
      {"#EXTINF:5,\r\nseg.ts", "\r\n", {"#EXTINF:5,", "seg.ts"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitString(c.text, c.sep), c.pieces) << c.text;
}

// Bytes above 0x7F are ordinary members of the set: \xFF stays when the set is whitespace and goes
// when the set names it. An empty set trims nothing.
TEST(TrimString, Table) {
  const std::string ws = " \r\n\t";
  const struct {
    std::string text, set, expect;
  } cases[] = {
      {"  x y \r\n\t", ws, "x y"},
      {"\t\r\n ", ws, ""},
      {"", ws, ""},
      {"\xFFz\xFF", ws, "\xFFz\xFF"},
      {"\xFFz\xFF", "\xFF", "z"},
      {"abc", "", "abc"},
  };
  for (const auto& c : cases) {
    // trimString changes its argument, so each row is copied first; the return value and the
    // argument must both hold the trimmed text.
    std::string t = c.text;
    EXPECT_EQ(trimString(t, c.set), c.expect) << c.text;
    EXPECT_EQ(t, c.expect) << "trims in place";
  }
}

// "@" and "`", "[" and "{", and \xC4 and \xE4 each differ by 0x20 alone, as "A" and "a" do.
// Folding that bit without checking for an ASCII letter would wrongly make them equal.
TEST(IequalsString, Table) {
  const struct {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"MP4", "mp4", true},   {"mp4", "mp4 ", false}, {"", "", true},
      {"m3u8", "M3U8", true}, {"@", "`", false},      {"[", "{", false},
      {"\xC4", "\xE4", false}, {"a", "b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(iequalsString(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

// The suffix is put after the hex digest and is not hashed: "abc" with ".rec" gives the digest of
// "abc" followed by ".rec".
TEST(Md5Hex, Rfc1321VectorsAndSuffix) {
  const struct {
    std::string text, suffix, expect;
  } cases[] = {
      {"", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", ".rec", "900150983cd24fb0d6963f7d28e17f72.rec"},
      {"message digest", "", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890", "",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // Zero bytes are digested like any other byte.
      {std::string("a\0b", 3), "", "70350f6027bce3713f6b76473084309b"},
  };
  for (const auto& c : cases) EXPECT_EQ(md5Hex(c.text, c.suffix), c.expect);
}

TEST(CodeConv, ConvertPassesUtf8ThroughUpToTheFirstZero) {
  EXPECT_EQ(code_conv::convert(""), "");
  EXPECT_EQ(code_conv::convert("C:/视频/a.mp4"), "C:/视频/a.mp4");
  EXPECT_EQ(code_conv::convert(std::string("ab\0cd", 5)), "ab");
}

// A malformed sequence becomes one U+FFFD, not one for each byte: the two bytes C0 AF and the
// three bytes ED A0 80 each give a single character.
TEST(CodeConv, Utf8ToWideTable) {
  const struct {
    std::string in;
    std::wstring out;
  } cases[] = {
      {"", L""},
      {"abc", L"abc"},
      {"é", L"\u00e9"},
      {"视频", L"\u89c6\u9891"},
      {"\xF0\x9F\x8E\xB5", L"\U0001F3B5"},  // one unit: wide text is 32-bit here
      {std::string("a\0b", 3), L"a"},
      {"\xC3", L"\uFFFD"},                 // truncated sequence
      {"\xC0\xAF", L"\uFFFD"},             // overlong form
      {"\xED\xA0\x80", L"\uFFFD"},         // encoded surrogate
      {"a\xFF" "b", L"a\uFFFDb"},
  };
  for (const auto& c : cases) {
    auto wide = code_conv::utf8_to_wide(c.in);
    // The wstring is built from a bare pointer and so reads up to the first zero.
    EXPECT_EQ(std::wstring(wide.get()), c.out) << c.in;
  }
}

TEST(CodeConv, Utf8ToWideIgnoresTheProcessLocale) {
  // The tests run in the C locale, where mbstowcs would fail on these bytes.
  auto wide = code_conv::utf8_to_wide("Straße");
  EXPECT_EQ(std::wstring(wide.get()), L"Stra\u00dfe");
}

}  // namespace
