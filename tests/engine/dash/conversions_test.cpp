// Attribute conversions and the two splitters.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>

#include "dash/helpers/conversions.h"
#include "dash/helpers/string_split.h"
#include "dash_support.h"

namespace {

using namespace dash::helpers;

// Pins down how attribute text becomes numbers, flags and lists, mostly through tables of input
// and expected result. Bad input raises no error in these conversions: reading stops at the first
// character that does not fit, and text without a number gives 0. The splitter tests check which
// empty pieces are kept, and the list of unsigned numbers turns such a piece into 0.
struct NumberCase {
  const char* text;
  std::uint32_t u32;
  std::uint8_t u8;
  std::int32_t i32;
};

// Values past the 32-bit range are clamped, while a negative one wraps when read as unsigned: "-1"
// gives 4294967295. The 8-bit result is the low byte of the unsigned one, so 300 gives 300 - 256 =
// 44 and 2147483648 gives 0. Base 10 is fixed, so "0x10" stops at the x and gives 0.
const NumberCase kNumberCases[] = {
    {"12", 12, 12, 12},
    {"12px", 12, 12, 12},
    {" 7", 7, 7, 7},
    {"\t\n7", 7, 7, 7},
    {"+3", 3, 3, 3},
    {"abc", 0, 0, 0},
    {"", 0, 0, 0},
    {"-", 0, 0, 0},
    {"-1", 4294967295u, 255, -1},
    {"-5", 4294967291u, 251, -5},
    {"4294967295", 4294967295u, 255, 2147483647},
    {"4294967296", 4294967295u, 255, 2147483647},
    {"99999999999999999999999", 4294967295u, 255, 2147483647},
    {"-99999999999", 4294967295u, 255, -2147483647 - 1},
    {"2147483648", 2147483648u, 0, 2147483647},
    {"-2147483648", 2147483648u, 0, -2147483647 - 1},
    {"300", 300, 44, 300},
    {"260", 260, 4, 260},
    {"0x10", 0, 0, 0},
    {"1 2", 1, 1, 1},
};

TEST(Conversions, NumbersReadAsThe32BitCLibraryDoes) {
  for (const auto& c : kNumberCases) {
    EXPECT_EQ(toU32(c.text), c.u32) << c.text;
    EXPECT_EQ(toU8(c.text), c.u8) << c.text;
    EXPECT_EQ(toI32(c.text), c.i32) << c.text;
  }
}

TEST(Conversions, SixtyFourBitKeepsTheWholeValue) {
  EXPECT_EQ(toU64("8589934592"), 8589934592ull);
  EXPECT_EQ(toU64("18446744073709551615"), 18446744073709551615ull);
  // One past the largest value stays at the largest, while "-1" wraps round to that same number.
  EXPECT_EQ(toU64("18446744073709551616"), 18446744073709551615ull);
  EXPECT_EQ(toU64("-1"), 18446744073709551615ull);
  EXPECT_EQ(toU64("12px"), 12u);
  EXPECT_EQ(toU64("x"), 0u);
}

TEST(Conversions, RealsIgnoreTheProcessLocale) {
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.utf8"), nullptr) << "de_DE.utf8 locale missing";
  EXPECT_DOUBLE_EQ(toReal("2.5"), 2.5);
  EXPECT_FLOAT_EQ(toReal32("0.5"), 0.5f);
  // In this locale the comma is the decimal sign, so a conversion that followed it would give 2.5;
  // the right result stops at the comma.
  EXPECT_DOUBLE_EQ(toReal("2,5"), 2.0);
  auto model = dashtest::openBody("<BaseURL availabilityTimeOffset=\"2.5\">u</BaseURL>");
  EXPECT_DOUBLE_EQ(model->getBaseUrls().at(0)->getAvailabilityTimeOffset(), 2.5);
  // The locale belongs to the whole process, so it is put back for the tests that run after this
  // one.
  std::setlocale(LC_ALL, "C");
}

TEST(Conversions, RealsReadAsStrtodDoes) {
  const std::pair<const char*, double> cases[] = {
      {"1e3", 1000.0}, {" +4.25x", 4.25}, {"-0.5", -0.5}, {"abc", 0.0}, {"", 0.0}, {"+-1", 0.0},
      {"1e-400", 0.0}, {".5", 0.5}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(toReal(c.first), c.second) << c.first;
  EXPECT_TRUE(std::isinf(toReal("1e999")));
  // 1e99 is a finite double but lies beyond the range of a float.
  EXPECT_TRUE(std::isinf(toReal32("1e99")));
}

TEST(Conversions, FlagsTakeThreeSpellingsOfTrueOnly) {
  for (const char* yes : {"true", "True", "TRUE"}) EXPECT_TRUE(toFlag(yes)) << yes;
  for (const char* no : {"true ", " true", "1", "yes", "tRUE", "", "false"}) {
    EXPECT_FALSE(toFlag(no)) << no;
  }
}

TEST(Conversions, CurrentUtcTimeText) {
  const std::string text = currentUtcTimeText();
  // A d stands for any digit; the other characters must match as they are.
  const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
  ASSERT_EQ(text.size(), shape.size()) << text;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd') {
      EXPECT_TRUE(text[i] >= '0' && text[i] <= '9') << text;
    } else {
      EXPECT_EQ(text[i], shape[i]) << text;
    }
  }
}

TEST(Splitters, ByCharacterKeepsInnerEmptyPiecesOnly) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"a,b", {"a", "b"}},   {"a,,b", {"a", "", "b"}}, {"a,", {"a"}},         {",a", {"", "a"}},
      {"", {}},             {",", {""}},              {"a,,", {"a", ""}},    {"abc", {"abc"}}};
  for (const auto& c : cases) {
    // The piece already there must survive, which shows that the splitter appends to the vector
    // and does not clear it.
    std::vector<std::string> pieces{"kept"};
    splitByCharacter(c.first, ',', pieces);
    std::vector<std::string> expected{"kept"};
    expected.insert(expected.end(), c.second.begin(), c.second.end());
    EXPECT_EQ(pieces, expected) << c.first;
  }
}

TEST(Splitters, ToUnsignedBetweenSingleBlanks) {
  const std::pair<const char*, std::vector<std::uint32_t>> cases[] = {
      {"1 2 3", {1, 2, 3}}, {"1  2", {1, 0, 2}}, {" 7", {0, 7}}, {"1 2 ", {1, 2}},
      {"", {}},             {"x", {0}},          {"3  5", {3, 0, 5}}, {"-1", {4294967295u}}};
  for (const auto& c : cases) {
    std::vector<std::uint32_t> values;
    splitToUnsigned(c.first, values);
    EXPECT_EQ(values, c.second) << c.first;
  }
}

}  // namespace
