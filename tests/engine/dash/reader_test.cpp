// The manifest XML reader: which nodes a document gives, where elements end,
// what it refuses, and what it never does (load entities, print manifests).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <ostream>
#include <vector>

#include "dash/xml/dom_parser.h"
#include "dash_support.h"
#include "platform/debug_output.h"
#include "support/temp_dir.h"

namespace {

using dash::xml::DOMParser;

// Parses small XML texts and compares the resulting node tree with a one-line picture drawn by
// dashtest::picture. A table covers the plain cases of tree building and refusal. Separate tests
// cover what a picture can't show: node types, text lengths, the manifest folder, external
// entities, extreme depth and where output goes. Several of them repeat the check through the
// model that is built on top of the parser. The logging test swaps the process-wide debug sink and
// has to put it back before its local variables disappear.
struct TreeCase {
  const char* label;
  const char* text;
  // A picture gives the element name, its attributes in square brackets sorted by name, then its
  // children in parentheses separated by commas. Text nodes stand in double quotes.
  const char* picture;  // null: parse must fail
};

// The rows fix where leniency ends. A text that stops inside open elements still parses and keeps
// the nodes read so far, but one without any element fails. Text made of blanks alone gives no
// node, while " t " keeps the spaces around its letter.
const TreeCase kTreeCases[] = {
    {"empty element keeps its siblings", "<MPD><Period/><Period id=\"2\"><A/></Period></MPD>",
     "MPD(Period,Period[id=2](A))"},
    {"comments before the root, between and after siblings",
     "<!-- a --><!-- b --><MPD><A/><!-- x --><B><!-- last --></B><!-- end --></MPD>", "MPD(A,B)"},
    {"blank text gives no node", "\n  <MPD>\n  <A>\n   </A>\n  <B> t </B>\n</MPD>\n",
     "MPD(A,B(\" t \"))"},
    {"CDATA text with an ampersand",
     "<MPD><BaseURL><![CDATA[http://h/a?x=1&y=2]]></BaseURL><B/></MPD>",
     "MPD(BaseURL(\"http://h/a?x=1&y=2\"),B)"},
    {"processing instructions", "<?xml version=\"1.0\"?><?pi x?><MPD><?inner y?><A/></MPD>",
     "MPD(A)"},
    {"document type declaration", "<!DOCTYPE MPD [<!ELEMENT MPD ANY>]><MPD><A/><B/></MPD>",
     "MPD(A,B)"},
    {"an element inside one of its own name", "<MPD><A><A/><A><B/></A><C/></A><D/></MPD>",
     "MPD(A(A,A(B),C),D)"},
    {"predefined entities in text and attributes",
     "<MPD><BaseURL a=\"x&amp;y\">p&amp;q&lt;</BaseURL></MPD>", "MPD(BaseURL[a=x&y](\"p&q<\"))"},
    {"attributes by name, a namespace prefix kept",
     "<MPD xmlns:cenc=\"urn:c\" z=\"1\" a=\"2\"><cenc:pssh>AAA=</cenc:pssh></MPD>",
     "MPD[a=2,xmlns:cenc=urn:c,z=1](cenc:pssh(\"AAA=\"))"},
    {"truncated document keeps what was read", "<MPD><Period id=\"1\"><AdaptationSet>",
     "MPD(Period[id=1](AdaptationSet))"},
    {"root with any name", "<Other><A/></Other>", "Other(A)"},
    {"not XML", "hello", nullptr},
    {"only a comment", "<!-- nothing -->", nullptr},
    {"ends before any element", "<?xml version=\"1.0\"?>", nullptr},
};

// gtest finds this overload through the type's namespace and prints the label in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const TreeCase& c, std::ostream* out) { *out << c.label; }

class ReaderTree : public ::testing::TestWithParam<TreeCase> {};

TEST_P(ReaderTree, BuildsTheExpectedNodes) {
  const TreeCase& c = GetParam();
  // The parser gets a bare pointer and a length, so this string is declared before it and outlives
  // it.
  const std::string text = c.text;
  DOMParser parser(text.c_str(), text.size());
  const bool parsed = parser.parse();
  if (c.picture == nullptr) {
    EXPECT_FALSE(parsed) << c.label;
    // A failed parse must leave no half-built tree behind: the root is null.
    EXPECT_EQ(parser.getRootNode(), nullptr);
    return;
  }
  // This has to be an ASSERT, because the next line dereferences the root node.
  ASSERT_TRUE(parsed) << c.label;
  EXPECT_EQ(dashtest::picture(*parser.getRootNode()), c.picture) << c.label;
}

// gtest accepts only letters, digits and underscores in parameter names, so everything else is
// dropped: "not XML" becomes "notXML". Labels must still differ after that, because duplicate
// names are refused.
std::string caseName(const ::testing::TestParamInfo<TreeCase>& info) {
  std::string name;
  for (const char* c = info.param.label; *c != '\0'; ++c) {
    // The cast matters because isalnum is undefined for negative values, which a plain char can
    // hold.
    if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Table, ReaderTree, ::testing::ValuesIn(kTreeCases), caseName);

// Types 1 and 3 are the libxml2 numbers for element and text nodes. Title mixes both kinds of
// children, so their order decides what getText gives.
TEST(Reader, NodeTypesAndTextOfElements) {
  const std::string text = "<MPD><Title><B>inner</B>tail</Title><Empty/></MPD>";
  DOMParser parser(text.c_str(), text.size());
  ASSERT_TRUE(parser.parse());
  const auto* root = parser.getRootNode();
  EXPECT_EQ(root->getType(), 1);
  const auto* title = root->getNodes()[0];
  EXPECT_EQ(title->getText(), "inner");  // the first sub-node's text
  // The loose text "tail" is the second child, a text node with an empty name. It isn't appended
  // to the text of Title.
  EXPECT_EQ(title->getNodes()[1]->getType(), 3);
  EXPECT_EQ(title->getNodes()[1]->getName(), "");
  // An element without children gives empty text and needs no special handling by the caller.
  EXPECT_EQ(root->getNodes()[1]->getText(), "");
  EXPECT_FALSE(root->hasText());
}

TEST(Reader, LengthCountsTheTextWithOrWithoutItsZero) {
  // libxml2 refuses short texts whose length counts the terminating zero.
  const std::string text = "<MPD type=\"dynamic\"><Period id=\"p\"/></MPD>";
  // Keeps the sample short enough to exercise the case described above if somebody extends it
  // later.
  ASSERT_LT(text.size(), 512u);
  // Reading one byte past size() is allowed here, since c_str() guarantees a terminating zero at
  // that place.
  for (std::size_t length : {text.size(), text.size() + 1}) {
    DOMParser parser(text.c_str(), length);
    ASSERT_TRUE(parser.parse()) << length;
    EXPECT_EQ(dashtest::picture(*parser.getRootNode()), "MPD[type=dynamic](Period[id=p])");
  }
  auto model = dashtest::openText(text);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->getType(), "dynamic");
}

// Bad input is reported by the result: parse() returns false and the manager returns null.
// Constructing a parser over zero bytes is allowed, and the failure shows when it parses.
TEST(Reader, ZeroOrNegativeLengthFails) {
  const std::string text = "<MPD/>";
  DOMParser empty(text.c_str(), 0);
  EXPECT_FALSE(empty.parse());
  dash::DASHManager manager;
  // The length is passed as a signed number, so -1 must be refused before it can turn into a huge
  // unsigned size.
  EXPECT_EQ(manager.openMpdBuffer(text.c_str(), -1), nullptr);
  EXPECT_EQ(manager.openMpdBuffer(nullptr, 5), nullptr);
  EXPECT_EQ(manager.openMpd("/nonexistent/folder/m.mpd"), nullptr);
}

TEST(Reader, ManifestFolderFromFilePathAndEmptyFromMemory) {
  testkit::TempDir dir;
  std::filesystem::create_directories(dir.path() / "sub");
  const std::string text = "<MPD><BaseURL>./</BaseURL><PatchLocation>./</PatchLocation></MPD>";
  const std::string path = (dir.path() / "sub" / "m.mpd").string();
  testkit::writeFile(path, text);

  DOMParser fromFile(path);
  ASSERT_TRUE(fromFile.parse());
  // The folder is the path up to the last slash, without the slash itself, and child nodes report
  // the same folder as the root.
  EXPECT_EQ(fromFile.getRootNode()->getMpdFolder(), (dir.path() / "sub").string());
  EXPECT_EQ(fromFile.getRootNode()->getNodes()[0]->getMpdFolder(), (dir.path() / "sub").string());
  // A copy keeps no folder.
  EXPECT_EQ(dash::xml::Node(*fromFile.getRootNode()).getMpdFolder(), "");

  DOMParser fromMemory(text.c_str(), text.size());
  ASSERT_TRUE(fromMemory.parse());
  EXPECT_EQ(fromMemory.getRootNode()->getMpdFolder(), "");

  // A bare file name is its own folder text.
  const std::string bare = "dash_bare_" + std::to_string(getpid()) + ".mpd";
  // The file lands in the current directory because its name has no folder part. The process id in
  // the name keeps parallel runs from overwriting each other's file.
  testkit::writeFile(bare, text);
  DOMParser fromBare(bare);
  // The result is stored first so that the file is removed even when the parse failed; an ASSERT
  // at this point would return and leave it behind.
  const bool parsed = fromBare.parse();
  std::filesystem::remove(bare);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(fromBare.getRootNode()->getMpdFolder(), bare);

  dash::DASHManager manager;
  // openMpd hands over a raw pointer that the caller owns, so it goes straight into a unique_ptr.
  std::unique_ptr<dash::mpd::IMPD> model(manager.openMpd(path.c_str()));
  ASSERT_NE(model, nullptr);
  // A URL of "./" is replaced by the manifest folder, for base URLs and patch locations alike. A
  // manifest read from memory has no folder, so the same text becomes empty further down.
  EXPECT_EQ(model->getBaseUrls().at(0)->getUrl(), (dir.path() / "sub").string());
  EXPECT_EQ(model->getPatchLocations().at(0)->getUrl(), (dir.path() / "sub").string());
  EXPECT_EQ(model->getMpdPathBaseUrl()->getUrl(), (dir.path() / "sub").string());
  auto memoryModel = dashtest::openText(text);
  EXPECT_EQ(memoryModel->getBaseUrls().at(0)->getUrl(), "");
  EXPECT_EQ(memoryModel->getPatchLocations().at(0)->getUrl(), "");
  EXPECT_EQ(memoryModel->getMpdPathBaseUrl()->getUrl(), "");
}

TEST(Reader, ExternalEntitiesAreNeverLoaded) {
  testkit::TempDir dir;
  const std::string secretPath = dir.file("secret.txt");
  testkit::writeFile(secretPath, "TOPSECRET-4711");
  // The same file is named twice, by a general entity used inside element text and by a parameter
  // entity expanded within the document type, so both ways of pulling in a file are covered.
  const std::string text = "<?xml version=\"1.0\"?>\n<!DOCTYPE MPD [\n<!ENTITY xxe SYSTEM \"file://" +
                           secretPath + "\">\n<!ENTITY % p SYSTEM \"file://" + secretPath +
                           "\">\n%p;\n]>\n<MPD><BaseURL>&xxe;</BaseURL><Location>a&xxe;b</Location>"
                           "<Period id=\"1\"/></MPD>";
  const std::string path = dir.file("xxe.mpd");
  testkit::writeFile(path, text);

  // Both constructors are tried, since reading from a path and reading from memory are separate
  // ways in.
  for (bool fromFile : {false, true}) {
    std::unique_ptr<DOMParser> parser =
        fromFile ? std::make_unique<DOMParser>(path) : std::make_unique<DOMParser>(text.c_str(), text.size());
    ASSERT_TRUE(parser->parse()) << fromFile;
    const std::string tree = dashtest::picture(*parser->getRootNode());
    EXPECT_EQ(tree.find("TOPSECRET"), std::string::npos) << tree;
    // Finding the Period shows that reading went on past the entity references. Without this
    // check, a tree cut off at the first reference would pass too.
    EXPECT_NE(tree.find("Period[id=1]"), std::string::npos) << tree;
  }
  auto model = dashtest::openText(text);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->getBaseUrls().at(0)->getUrl().find("TOPSECRET"), std::string::npos);
  EXPECT_EQ(model->getLocations().at(0).find("TOPSECRET"), std::string::npos);
  EXPECT_EQ(model->getPeriods().size(), 1u);
}

// The elements are closed correctly, so depth is the one unusual thing about this text. At 10000
// levels, code that recurses once per level could exhaust the stack.
TEST(Reader, VeryDeepDocumentReturnsWithoutCrashing) {
  std::string text = "<MPD>";
  for (int i = 0; i < 10000; ++i) text += "<a>";
  for (int i = 0; i < 10000; ++i) text += "</a>";
  text += "</MPD>";
  DOMParser parser(text.c_str(), text.size());
  ASSERT_TRUE(parser.parse());  // the depth limit cuts the tree, the root stands
  auto model = dashtest::openText(text);
  ASSERT_NE(model, nullptr);
  // The outermost a element is the single direct child of MPD and has no typed getter, so it
  // counts as one additional node however deep its content goes.
  EXPECT_EQ(model->getAdditionalSubNodes().size(), 1u);
}

TEST(Reader, EchoIsOffAndErrorsGoToTheEngineLog) {
  std::vector<std::string> lines;
  std::mutex mutex;
  // The sink holds references to lines and mutex, so it must not stay installed after this test
  // returns. The lock keeps the vector intact if lines arrive from several threads.
  platform::setDebugSink([&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
  });
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto good = dashtest::openBody("<BaseURL>http://signed.example/?token=abc</BaseURL>");
  // Here the end tag doesn't match the open element, which is refused outright, unlike the
  // truncated row in the table, where the text merely stops.
  auto bad = dashtest::openText("<MPD><Period></MPD>");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Captures and sink are undone before the first ASSERT, which could otherwise return early with
  // the sink still pointing at dead variables, or have its message swallowed by the capture.
  platform::setDebugSink(nullptr);
  ASSERT_NE(good, nullptr);
  EXPECT_EQ(bad, nullptr);  // the fault stops the reader before its first node
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  ASSERT_FALSE(lines.empty());
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(lines.front().rfind("dash xml: ", 0), 0u) << lines.front();
}

TEST(Reader, EchoSwitchPrintsElementsAttributesAndText) {
  ::setenv("FETCHORA_DASH_ECHO", "1", 1);
  ::testing::internal::CaptureStdout();
  auto model = dashtest::openText("<MPD type=\"static\" id=\"m\"><BaseURL>u</BaseURL></MPD>");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_NE(model, nullptr);
  // Attributes are echoed in document order, type before id, whereas a picture sorts them by name.
  // Attributes and text are indented by three spaces under their element.
  EXPECT_EQ(out, "MPD:\n   type=static\n   id=m\nBaseURL:\n   u\n");
}

}  // namespace
