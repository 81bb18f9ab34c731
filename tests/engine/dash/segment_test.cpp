// Segment making: template substitution, URL joining and splitting, byte
// ranges, and the segment operations of the addressing elements.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "dash/metrics/http_transaction.h"
#include "dash/mpd/elements.h"
#include "dash/mpd/segment.h"
#include "dash_support.h"

namespace {

using dash::mpd::BaseUrlList;
using dash::mpd::ISegment;

// Checks how segment addresses are made, first the building blocks and then the whole path. Tables
// drive template substitution, URL joining, the split of a joined URL into host, port, path and
// range, and the reading of HTTP status lines. Each table has a case struct, a PrintTo overload, a
// parameterised fixture and a lambda that takes the test name from the case, so names must be
// unique and alphanumeric. The SegmentOperations tests then parse a manifest and let its elements
// combine these steps into finished segments.
struct TemplateCase {
  const char* name;
  std::string text;
  std::string id;
  std::uint32_t bandwidth;
  std::uint32_t number;
  std::uint32_t time;
  std::string expected;
};

// Makes gtest show the case name in a failure instead of dumping the bytes of the struct.
void PrintTo(const TemplateCase& c, std::ostream* os) { *os << c.name; }

class TemplateTest : public ::testing::TestWithParam<TemplateCase> {};

// A width such as %05d pads with zeros on the left, so 42 becomes 00042, but it never shortens:
// 12345 with width 2 stays whole. A double dollar gives one dollar, and an unknown identifier
// stays as text without its dollars.
TEST_P(TemplateTest, Substitutes) {
  const auto& c = GetParam();
  EXPECT_EQ(dash::mpd::substituteTemplate(c.text, c.id, c.bandwidth, c.number, c.time), c.expected);
}

// The word Time outside dollars must survive, as "Timeline-" shows. 4294967295 is the largest
// 32-bit value and must print unsigned. Both width rows expect 31 zeros and a 7, which puts the
// limit at exactly 32 digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, TemplateTest,
    ::testing::Values(
        TemplateCase{"PaddedNumber", "seg-$Number%05d$.m4s", "", 0, 42, 0, "seg-00042.m4s"},
        TemplateCase{"PlainNumber", "seg-$Number$.m4s", "", 0, 42, 0, "seg-42.m4s"},
        TemplateCase{"WiderNumberWhole", "$Number%02d$", "", 0, 12345, 0, "12345"},
        TemplateCase{"IdAndBandwidth", "$RepresentationID$/$Bandwidth$/init.mp4", "hd", 800, 0, 0,
                     "hd/800/init.mp4"},
        TemplateCase{"PaddedBandwidth", "$Bandwidth%08d$", "", 800, 0, 0, "00000800"},
        TemplateCase{"TimeZero", "t$Time$", "", 0, 0, 0, "t0"},
        TemplateCase{"TimeLargest", "$Time$", "", 0, 0, 4294967295u, "4294967295"},
        TemplateCase{"Dollar", "a$$b", "", 0, 0, 0, "a$b"},
        TemplateCase{"NoDollarUnchanged", "plain/seg.mp4", "", 0, 7, 7, "plain/seg.mp4"},
        TemplateCase{"LiteralTimeText", "Timeline-$Number$", "", 0, 3, 0, "Timeline-3"},
        TemplateCase{"UnknownIdentifier", "x$SubNumber$y", "", 0, 3, 0, "xSubNumbery"},
        // A huge width is capped at 32 digits instead of allocating its size.
        TemplateCase{"WidthCapped", "$Number%099999999999d$", "", 0, 7, 0,
                     std::string(31, '0') + "7"},
        TemplateCase{"WidthAtCap", "$Number%032d$", "", 0, 7, 0, std::string(31, '0') + "7"}),
    [](const ::testing::TestParamInfo<TemplateCase>& info) { return std::string(info.param.name); });

struct JoinCase {
  const char* name;
  std::string first, second, expected;
};

void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }

class JoinTest : public ::testing::TestWithParam<JoinCase> {};

// Exactly one slash ends up at the seam, whether both sides, one side or neither brings one.
TEST_P(JoinTest, Joins) {
  EXPECT_EQ(dash::mpd::joinUrl(GetParam().first, GetParam().second), GetParam().expected);
}

// An empty side adds no slash, so the other side comes back unchanged. An absolute second part
// gets no special treatment and is appended like any other text.
INSTANTIATE_TEST_SUITE_P(
    Cases, JoinTest,
    ::testing::Values(JoinCase{"BothSlashes", "http://h/a/", "/b", "http://h/a/b"},
                      JoinCase{"NoSlashes", "http://h/a", "b", "http://h/a/b"},
                      JoinCase{"FirstSlash", "http://h/a/", "b", "http://h/a/b"},
                      JoinCase{"SecondSlash", "http://h/a", "/b", "http://h/a/b"},
                      JoinCase{"EmptyFirst", "", "b/c", "b/c"},
                      JoinCase{"EmptySecond", "http://h/a", "", "http://h/a"},
                      JoinCase{"TwoAbsolute", "http://h/a/", "http://g/b",
                               "http://h/a/http://g/b"}),
    [](const ::testing::TestParamInfo<JoinCase>& info) { return std::string(info.param.name); });

struct InitCase {
  const char* name;
  std::vector<std::string> bases;
  std::string uri;
  // A byte range as text in the form first-last, or empty when the segment is a whole resource.
  std::string range;
  // When this is false the test stops after init, so the expected values that follow are mere
  // fillers.
  bool ok;
  std::string host;
  std::uint32_t port;
  std::string path;
  bool hasRange;
  // Both ends are inclusive, and both stay 0 when no range is in force.
  std::uint32_t start, end;
};

void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }

class SegmentInitTest : public ::testing::TestWithParam<InitCase> {};

TEST_P(SegmentInitTest, Splits) {
  const auto& c = GetParam();
  // The base list holds plain pointers, so this vector owns the objects and must outlive every use
  // of the list. Growing it moves the unique_ptrs but not the objects, so pointers already stored
  // stay valid.
  std::vector<std::unique_ptr<dash::mpd::BaseUrl>> owned;
  BaseUrlList bases;
  for (const auto& text : c.bases) {
    owned.emplace_back(new dash::mpd::BaseUrl);
    owned.back()->setUrl(text);
    bases.push_back(owned.back().get());
  }
  dash::mpd::Segment segment;
  // The 4 is the segment type, which init stores and getType returns below. Nothing is read from
  // the segment after a failed init.
  ASSERT_EQ(segment.init(bases, c.uri, c.range, 4), c.ok);
  if (!c.ok) return;
  EXPECT_EQ(segment.getHost(), c.host);
  EXPECT_EQ(segment.getPort(), c.port);
  EXPECT_EQ(segment.getPath(), c.path);
  EXPECT_EQ(segment.hasRange(), c.hasRange);
  // A range that init ignored also reads back as empty text, not as the string that was passed in.
  EXPECT_EQ(segment.getRange(), c.hasRange ? c.range : "");
  EXPECT_EQ(segment.getRangeStart(), c.start);
  EXPECT_EQ(segment.getRangeEnd(), c.end);
  EXPECT_EQ(segment.getType(), 4);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SegmentInitTest,
    ::testing::Values(
        InitCase{"PortGiven", {"http://h:8080/a/"}, "s.mp4", "", true, "h", 8080, "/a/s.mp4", false,
                 0, 0},
        InitCase{"HttpsWithoutPortIs80", {"https://h"}, "s.mp4", "", true, "h", 80, "/s.mp4",
                 false, 0, 0},
        InitCase{"QueryKept", {"http://h/"}, "s.mp4?a=1", "", true, "h", 80, "/s.mp4?a=1", false, 0,
                 0},
        InitCase{"TwoBases", {"http://h/", "v/"}, "s.mp4", "", true, "h", 80, "/v/s.mp4", false, 0,
                 0},
        InitCase{"CapitalSchemeFails", {"HTTP://h/"}, "s", "", false, "", 0, "", false, 0, 0},
        InitCase{"NoPathFails", {}, "http://h", "", false, "", 0, "", false, 0, 0},
        InitCase{"EmptyHostFails", {"http:///a/"}, "s", "", false, "", 0, "", false, 0, 0},
        InitCase{"EmptyUriFails", {"http://h/a/"}, "", "", false, "", 0, "", false, 0, 0},
        InitCase{"NoSchemeFails", {"h/a"}, "s", "", false, "", 0, "", false, 0, 0},
        InitCase{"Range", {"http://h/"}, "s", "0-999", true, "h", 80, "/s", true, 0, 999},
        InitCase{"OpenStartRange", {"http://h/"}, "s", "-500", true, "h", 80, "/s", true, 0, 500},
        InitCase{"RangeEndingInMinusIgnored", {"http://h/"}, "s", "500-", true, "h", 80, "/s",
                 false, 0, 0},
        InitCase{"BackwardRangeIgnored", {"http://h/"}, "s", "9-3", true, "h", 80, "/s", false, 0,
                 0}),
    [](const ::testing::TestParamInfo<InitCase>& info) { return std::string(info.param.name); });

// The representation carries both a SegmentList and a SegmentTemplate, so one small manifest
// exercises both ways of addressing against the same base URL.
TEST(SegmentOperations, ElementsMakeTheirSegments) {
  auto mpd = dashtest::openBody(
      "<BaseURL>http://h/base/</BaseURL><Period><AdaptationSet><Representation id=\"hd\" "
      "bandwidth=\"800\"><SegmentList duration=\"2\"><Initialization sourceURL=\"init.mp4\" "
      "range=\"0-99\"/><SegmentURL media=\"a.mp4\" mediaRange=\"0-999\"/></SegmentList>"
      "<SegmentTemplate media=\"$RepresentationID$/seg-$Number%03d$.m4s\" "
      "initialization=\"$RepresentationID$/init-$Bandwidth$.mp4\"/>"
      "</Representation></AdaptationSet></Period>");
  ASSERT_TRUE(mpd);
  // The list is copied but its entries still point at base URLs of the model, so mpd has to stay
  // alive while bases is in use.
  const BaseUrlList bases = mpd->getBaseUrls();
  auto* rep = mpd->getPeriods()[0]->getAdaptationSets()[0]->getRepresentations()[0];

  auto* url = rep->getSegmentList()->getSegmentUrls()[0];
  // The segment operations return raw pointers that the caller owns, and null when no segment can
  // be made. Wrapping them at once avoids a leak when a later ASSERT returns early.
  std::unique_ptr<ISegment> media(url->toMediaSegment(bases));
  ASSERT_TRUE(media);
  EXPECT_EQ(media->getAbsoluteUrl(), "http://h/base/a.mp4");
  EXPECT_EQ(media->getRange(), "0-999");
  EXPECT_EQ(media->getType(), 4);
  // This SegmentURL names no index, so there is nothing to address and the result is null. Callers
  // have to test for that.
  EXPECT_EQ(url->toIndexSegment(bases), nullptr) << "no index URL";

  std::unique_ptr<ISegment> init(rep->getSegmentList()->getInitialization()->toSegment(bases));
  ASSERT_TRUE(init);
  // Initialization segments carry type 2, where the media segment above carried 4.
  EXPECT_EQ(init->getType(), 2);
  EXPECT_EQ(init->getRangeEnd(), 99u);

  auto* tmpl = rep->getSegmentTemplate();
  // The id, bandwidth and number come from the caller, not from the surrounding Representation.
  // With %03d the number 7 becomes 007, and the result is then joined to the base URL.
  std::unique_ptr<ISegment> numbered(tmpl->toMediaSegmentFromNumber(bases, "hd", 800, 7));
  ASSERT_TRUE(numbered);
  EXPECT_EQ(numbered->getAbsoluteUrl(), "http://h/base/hd/seg-007.m4s");
  std::unique_ptr<ISegment> templInit(tmpl->toInitializationSegment(bases, "hd", 800));
  ASSERT_TRUE(templInit);
  EXPECT_EQ(templInit->getPath(), "/base/hd/init-800.mp4");
  EXPECT_EQ(tmpl->toIndexSegmentFromTime(bases, "hd", 800, 0), nullptr) << "no index template";

  // A base URL can itself be the segment. Its own text takes the place of the URI, so it works
  // with an empty base list as long as that text is a complete URL.
  std::unique_ptr<ISegment> whole(bases[0]->toMediaSegment({}));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->getAbsoluteUrl(), "http://h/base/");
}

// The base URL is valid here, so the null comes from the missing media pattern alone. Addressing
// by number and by time must behave alike.
TEST(SegmentOperations, TemplateWithoutMediaGivesNull) {
  dash::mpd::SegmentTemplate tmpl;
  dash::mpd::BaseUrl base;
  base.setUrl("http://h/");
  EXPECT_EQ(tmpl.toMediaSegmentFromNumber({&base}, "x", 1, 1), nullptr);
  EXPECT_EQ(tmpl.toMediaSegmentFromTime({&base}, "x", 1, 1), nullptr);
}

struct StatusCase {
  const char* name;
  std::string line;
  int code;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class StatusLineTest : public ::testing::TestWithParam<StatusCase> {};

// The function takes a raw header line with its line ending and returns the code, or -1 when the
// line isn't a status line or holds no code.
TEST_P(StatusLineTest, ReadsTheCode) {
  EXPECT_EQ(dash::metrics::HTTPTransaction::statusOfLine(GetParam().line), GetParam().code);
}

// The code has no fixed position: it starts at offset 9 after "HTTP/1.1 " but at offset 7 after
// "HTTP/2 ". The reason phrase may be missing, with or without a trailing space. The
// Content-Length row has a number after a space too, so finding a number isn't enough.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusLineTest,
    ::testing::Values(StatusCase{"Http11", "HTTP/1.1 206 Partial Content\r\n", 206},
                      StatusCase{"Http2", "HTTP/2 404 \r\n", 404},
                      StatusCase{"Http2Short", "HTTP/2 200\r\n", 200},
                      StatusCase{"NotStatus", "Content-Length: 5\r\n", -1},
                      StatusCase{"NoCode", "HTTP/1.1\r\n", -1}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

}  // namespace
