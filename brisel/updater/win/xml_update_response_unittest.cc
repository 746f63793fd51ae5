/*
 * Checks ParseXmlUpdateResponse in two ways: against hand-written documents with known results,
 * and against an independent Python reader on thousands of damaged ones. The fixed cases flatten
 * each parse into one line of text with DescribeResponse and compare that line and the logged
 * message. The mutation test copies seed trees, lets a seeded Mutator damage first the tree and
 * then sometimes the written bytes, and parses the text. It also asks the DOM whether the same
 * text loads, then hands all the texts to the script in one batch. Both readers must agree that a
 * text is XML before their ReferenceForm strings are compared.
 */
#include "brisel/updater/win/xml_update_response.h"

#include <windows.h>

#include <msxml2.h>
#include <wrl/client.h>

#include <cstdio>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/strings/string_split.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/wine.h"
#include "base/win/com_apartment_scope.h"
#include "base/win/scoped_bstr.h"
#include "brisel/updater/test/python3_script.h"
#include "brisel/updater/win/test/win_test_util.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

constexpr char kAccepted[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<response protocol=\"3.0\">"
    "<systemrequirements platform=\"win\" arch=\"x64\" "
    "min_os_version=\"10.0\"/>"
    "<app appid=\"{00000000-0000-0000-0000-000000000000}\">"
    "<updatecheck><manifest version=\"1.2.3.4\"><actions>"
    "<action event=\"install\" run=\"setup.exe\" arguments=\"--silent\"/>"
    "</actions></manifest></updatecheck>"
    "<data index=\"first\">{\"distribution\":{}}</data>"
    "</app></response>";

// The hand-built counterpart of kAccepted, so the two must be changed together. The fields are
// filled by position: id, manifest version, run, arguments, then the data entries.
XmlUpdateResponse AcceptedResponse() {
  XmlUpdateResponse response;
  response.system_requirements = {"win", "x64", "10.0"};
  response.apps.push_back({"{00000000-0000-0000-0000-000000000000}",
                           "1.2.3.4",
                           "setup.exe",
                           "--silent",
                           {{"first", "{\"distribution\":{}}"}}});
  return response;
}

// Flattens a parse into one line, so a failed comparison prints both sides whole. A refused
// document gives "none", while an accepted but empty one gives "[||]". An app "a" that only has
// the run "one.exe" becomes " app(a||one.exe|)". Values are not escaped, so one that contains "|"
// would blur the field borders.
std::string DescribeResponse(const std::optional<XmlUpdateResponse>& response) {
  if (!response)
    return "none";
  std::ostringstream text;
  const SystemRequirements& r = response->system_requirements;
  text << "[" << r.platform << "|" << r.arch << "|" << r.min_os_version << "]";
  for (const XmlApp& app : response->apps) {
    text << " app(" << app.app_id << "|" << app.manifest_version << "|"
         << app.run << "|" << app.arguments;
    for (const XmlData& data : app.data)
      text << "|" << data.index << "=" << data.text;
    text << ")";
  }
  return text.str();
}

class XmlUpdateResponseTest : public testing::Test {
 protected:
  // Entered before each test body and left after it, because the DOM objects that DomLoads creates
  // need COM on the test's thread.
  base::win::ComApartmentScope com_{
      base::win::ComApartmentScope::Apartment::kMultiThreaded};
};

// The arguments are pasted in without escaping, so a case can pass nested markup or leave out the
// default appid.
std::string App(const std::string& inside,
                const std::string& attributes = "appid=\"a\"") {
  return "<app " + attributes + ">" + inside + "</app>";
}
// The second argument is the complete attribute text, not just its value. An empty one therefore
// tests a missing protocol rather than an empty protocol.
std::string Response(const std::string& inside,
                     const std::string& protocol = "protocol=\"3.0\"") {
  return "<response " + protocol + ">" + inside + "</response>";
}
// The manifest here has no version attribute, which is why the cases built with this helper expect
// an empty version field, as in "app(a||s.exe|)".
std::string Install(const std::string& attributes) {
  return "<updatecheck><manifest><actions><action event=\"install\" " +
         attributes + "/></actions></manifest></updatecheck>";
}

// Keeps NULs that stand inside a literal. The array length N counts the closing NUL, so N - 1
// bytes are copied; building a string from the bare pointer would stop at the first NUL.
template <size_t N>
std::string WithNul(const char (&text)[N]) {
  return std::string(text, N - 1);
}

// Both sides go through DescribeResponse, so only the fields written there are compared.
TEST_F(XmlUpdateResponseTest, AcceptedDocument) {
  EXPECT_EQ(DescribeResponse(ParseXmlUpdateResponse(kAccepted)),
            DescribeResponse(AcceptedResponse()));
}

// Each row is one document with its flattened result. An empty message also demands that nothing
// is logged, so a successful parse has to be silent. Where the message ends in 0x1, that is the
// value of S_FALSE, which loadXML returns for text it cannot parse.
TEST_F(XmlUpdateResponseTest, DocumentsAndTheirResults) {
  const struct {
    const char* name;
    std::string xml;
    std::string expected;
    // The one line logged, when the parse fails.
    std::string message;
  } cases[] = {
      {"other document element", "<update protocol=\"2.0\"><app/></update>",
       "[||]", ""},
      {"prefixed elements",
       "<u:response xmlns:u=\"urn:u\" protocol=\"3.0\"><u:app appid=\"p\"/>"
       "</u:response>",
       "[||] app(p|||)", ""},
      {"protocol with a blank", Response("", "protocol=\"3.0 \""), "none",
       "Unsupported protocol version:3.0 "},
      {"protocol 3", Response("", "protocol=\"3\""), "none",
       "Unsupported protocol version:3"},
      {"protocol missing", Response("", ""), "none",
       "Unsupported protocol version:"},
      {"unknown elements and attributes are skipped",
       Response(App("<extra><data/></extra><data index=\"i\" x=\"y\">t</data>",
                    "appid=\"a\" status=\"ok\"") +
                "<daystart elapsed_days=\"1\"/>"),
       "[||] app(a||||i=t)", ""},
      {"two install actions: the first wins",
       Response(App("<updatecheck><manifest><actions>"
                    "<action event=\"postinstall\" run=\"later.exe\"/>"
                    "<action event=\"install\" run=\"one.exe\"/>"
                    "<action event=\"install\" run=\"two.exe\" "
                    "arguments=\"--two\"/>"
                    "</actions></manifest></updatecheck>")),
       "[||] app(a||one.exe|)", ""},
      {"empty run", Response(App(Install("run=\"\""))), "none",
       "Missing `run` attribute in <action>"},
      {"missing run", Response(App(Install("arguments=\"x\""))), "none",
       "Missing `run` attribute in <action>"},
      {"update event after a run",
       Response(App("<updatecheck><manifest><actions>"
                    "<action event=\"install\" run=\"one.exe\"/>"
                    "<action event=\"update\"/>"
                    "</actions></manifest></updatecheck>")),
       "none", "Unsupported `event` type in <action>:update"},
      {"missing event",
       Response(App("<updatecheck><manifest><actions><action run=\"x\"/>"
                    "</actions></manifest></updatecheck>")),
       "none", "Missing `event` attribute in <action>"},
      {"invalid manifest versions leave the valid one",
       Response(App("<updatecheck><manifest version=\"1.2\"/>"
                    "<manifest version=\"1.x\"/><manifest/>"
                    "<manifest version=\"01.2\"/></updatecheck>")),
       "[||] app(a|1.2||)", ""},
      {"a later valid manifest overrides",
       Response(App("<updatecheck><manifest version=\"1.2\"/>"
                    "<manifest version=\"3.4\"/></updatecheck>")),
       "[||] app(a|3.4||)", ""},
      {"app without appid", Response(App("", "id=\"a\"")), "none",
       "Missing `appid` attribute in <app>"},
      {"empty appid is an appid", Response(App("", "appid=\"\"")),
       "[||] app(|||)", ""},
      {"two apps with one id",
       Response(App("<data index=\"1\">x</data>", "appid=\"A\"") +
                App("", "appid=\"A\"")),
       "[||] app(A||||1=x) app(A|||)", ""},
      {"data without index", Response(App("<data>x</data>")), "none",
       "Missing `index` attribute in <data>"},
      {"data text joins its descendants",
       Response(App("<data index=\"1\">a<b>b</b><![CDATA[<c>]]>&amp;&#x64;"
                    "<!--no--></data>")),
       "[||] app(a||||1=ab<c>&d)", ""},
      {"system requirements override field by field",
       Response("<systemrequirements platform=\"win\" arch=\"x86\"/>" +
                App("") +
                "<systemrequirements arch=\"arm64\" "
                "min_os_version=\"10.0.1\"/>"),
       "[win|arm64|10.0.1] app(a|||)", ""},
      {"comments and white space between elements",
       "<!-- c -->\n<response protocol=\"3.0\">\n  <!-- c -->\n  " +
           App("\n <?pi x?>\n " + Install("run=\"s.exe\"") + "\n") +
           "\n</response>\n",
       "[||] app(a||s.exe|)", ""},
      {"internal entity",
       "<!DOCTYPE response [<!ENTITY run \"from-entity.exe\">]>" +
           Response(App(Install("run=\"&run;\""))),
       "[||] app(a||from-entity.exe|)", ""},
      {"not well-formed", "<response protocol=\"3.0\"><app appid=\"a\">",
       "none", "Load manifest failed: 0x1"},
      {"empty text", "", "none", "Load manifest failed: 0x1"},
      {"text after a NUL is not seen",
       WithNul("<response protocol=\"3.0\"/>\0<garbage"), "[||]", ""},
      {"a NUL inside the document cuts it",
       WithNul("<response protocol=\"3.0\">\0</response>"), "none",
       "Load manifest failed: 0x1"},
  };
  const logging::LogSeverity old_level = logging::GetMinLogLevel();
  // The expected messages have severity -1, below the ordinary levels, so the threshold is lowered
  // for them to reach the capture.
  logging::SetMinLogLevel(-1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so that the line count below covers this parse alone.
    base::test::ScopedLogCapture capture;
    EXPECT_EQ(DescribeResponse(ParseXmlUpdateResponse(c.xml)), c.expected);
    if (c.message.empty()) {
      EXPECT_TRUE(capture.lines.empty());
    } else {
      // An ASSERT rather than an EXPECT, because the next two checks index the first line and need
      // it to exist.
      ASSERT_EQ(capture.lines.size(), 1u);
      EXPECT_EQ(capture.lines[0].first, -1);
      EXPECT_EQ(capture.lines[0].second, c.message);
    }
  }
  logging::SetMinLogLevel(old_level);
}

TEST_F(XmlUpdateResponseTest, UndeclaredPrefixIsNotWellFormed) {
  // The parse comes before the skip, so the parser still runs on this input under Wine and only
  // the verdict goes unchecked there.
  const std::optional<XmlUpdateResponse> response = ParseXmlUpdateResponse(
      "<x:response protocol=\"3.0\"><x:app appid=\"a\"/>"
      "</x:response>");
  SKIP_UNDER_WINE(
      "Wine's MSXML 3 accepts an undeclared namespace prefix and matches the "
      "element by its base name");
  EXPECT_EQ(DescribeResponse(response), "none");
}

// A small element tree of the accepted documents, mutated and written out.
struct Node {
  // Empty for raw text (comments, CDATA, references, white space).
  std::string name;
  // A list of pairs rather than a map, because the order is kept in the output and the mutations
  // deliberately create repeated names, which XML forbids.
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<Node> children;
  // Written out verbatim, and only looked at when the name is empty.
  std::string raw;

  // Writes the subtree as text without escaping anything. Seeds must therefore carry escaped
  // values such as "a &amp; b.exe", and a mutated value such as "<" or a lone quote breaks the
  // document on purpose.
  std::string Write() const {
    if (name.empty())
      return raw;
    std::string text = "<" + name;
    for (const auto& [attribute, value] : attributes)
      text += " " + attribute + "=\"" + value + "\"";
    // An element without children takes the short form, so "b" is written as <b/>, and with the
    // raw child "bold" as <b>bold</b>.
    if (children.empty())
      return text + "/>";
    text += ">";
    for (const Node& child : children)
      text += child.Write();
    return text + "</" + name + ">";
  }
};

Node Element(std::string name,
             std::vector<std::pair<std::string, std::string>> attributes,
             std::vector<Node> children = {}) {
  return {std::move(name), std::move(attributes), std::move(children), ""};
}
// The empty name is what marks a node as raw text for Write and CollectElements.
Node Raw(std::string raw) {
  return {"", {}, {}, std::move(raw)};
}

// Returns three starting trees of growing variety. The first has the content of kAccepted plus a
// status attribute. The second has two apps, several actions, raw pieces between elements, and
// data text made of references, CDATA and a nested element. The third uses a declared prefix on
// some elements and a character beyond 16 bits, which becomes a surrogate pair in the DOM's
// UTF-16.
std::vector<Node> Seeds() {
  // Builds one app with the updatecheck first and the data elements after it. Actions and data are
  // taken by value so that they can be moved into the tree.
  const auto app = [](const std::string& id, const std::string& version,
                      std::vector<Node> actions, std::vector<Node> data) {
    std::vector<Node> children = {
        Element("updatecheck", {{"status", "ok"}},
                {Element("manifest", {{"version", version}},
                         {Element("actions", {}, std::move(actions))})})};
    for (Node& d : data)
      children.push_back(std::move(d));
    return Element("app", {{"appid", id}}, std::move(children));
  };
  return {
      Element("response", {{"protocol", "3.0"}},
              {Element("systemrequirements", {{"platform", "win"},
                                              {"arch", "x64"},
                                              {"min_os_version", "10.0"}}),
               app("{00000000-0000-0000-0000-000000000000}", "1.2.3.4",
                   {Element("action", {{"event", "install"},
                                       {"run", "setup.exe"},
                                       {"arguments", "--silent"}})},
                   {Element("data", {{"index", "first"}},
                            {Raw("{\"distribution\":{}}")})})}),
      Element(
          "response", {{"protocol", "3.0"}, {"server", "prod"}},
          {Raw("\n  "), Raw("<!-- two applications -->"),
           app("{AAAAAAAA-0000-0000-0000-000000000001}", "2.0",
               {Element("action", {{"event", "postinstall"}}),
                Element("action", {{"event", "install"},
                                   {"run", "a &amp; b.exe"},
                                   {"arguments", "--x=&quot;1&quot;"}}),
                Element("action", {{"event", "install"}, {"run", "late.exe"}})},
               {Element("data", {{"index", "one"}},
                        {Raw("text "), Raw("<![CDATA[<raw> ]]>"),
                         Element("b", {}, {Raw("bold")}), Raw("&#x41;&lt;")}),
                Element("data", {{"index", "two"}}, {Raw("second")})}),
           Raw("\n"),
           app("{BBBBBBBB-0000-0000-0000-000000000002}", "3.4.5",
               {Element("action", {{"event", "install"}, {"run", "b.msi"}})},
               {}),
           Element("systemrequirements", {{"arch", "x86,-arm64"}})}),
      Element("o:response", {{"xmlns:o", "urn:brisel:o"}, {"protocol", "3.0"}},
              {app("c", "1",
                   {Element("o:action", {{"event", "install"}, {"run", "c"}})},
                   {Element("o:data", {{"index", "i"}}, {Raw("&#x10348;")})})}),
  };
}

// Every element of the tree, depth first, with its parent (null for the
// root).
void CollectElements(Node& node,
                     Node* parent,
                     std::vector<std::pair<Node*, Node*>>& out) {
  // Raw nodes are left out, since they have no attributes or children that a mutation could work
  // on.
  if (node.name.empty())
    return;
  // The pointers lead into the children vectors of the tree, so they hold only until one of those
  // vectors is changed.
  out.emplace_back(&node, parent);
  for (Node& child : node.children)
    CollectElements(child, &node, out);
}

// Draws every choice from one generator, so a given seed and order of calls always yields the same
// mutants. Adding or removing a draw shifts all the later ones.
class Mutator {
 public:
  explicit Mutator(uint32_t seed) : random_(seed) {}

  // Returns a number from 0 to n - 1. For n of 0 it returns 0 without drawing, which avoids a
  // division by zero but is no valid index, so callers that index must first rule out an empty
  // container.
  size_t Below(size_t n) { return n ? random_() % n : 0; }

  // Applies one random change to one random element. The root must be a named element; that keeps
  // the list below from being empty, and no change here removes the root or empties its name.
  void MutateTree(Node& root) {
    // Collected again on every call, because the previous change may have moved nodes in memory.
    std::vector<std::pair<Node*, Node*>> elements;
    CollectElements(root, nullptr, elements);
    auto [element, parent] = elements[Below(elements.size())];
    // Mixes values with a meaning in the format, references, paths, and text that is not valid in
    // an attribute or not valid UTF-8, so that a change may reach either the XML reader or the
    // parser's own checks.
    static const char* const kValues[] = {
        "",          "3.0",         "3.0 ",   "3",
        "install",   "postinstall", "update", "..\\setup.exe",
        "C:\\x.exe", "1.2",         "abc",    "&amp;",
        "&#0;",      "&#x41;",      "a&lt;b", "&undefined;",
        "<",         "\"",          "win",    "-x64",
        "\xc3\xa9",  "\xff"};
    static const char* const kNames[] = {
        "response", "app",     "data",    "updatecheck",
        "manifest", "actions", "action",  "systemrequirements",
        "x:app",    "urls",    "Response"};
    static const char* const kAttributes[] = {
        "appid",    "event",   "run",      "arguments", "index",
        "protocol", "version", "platform", "arch",      "min_os_version"};
    static const char* const kRaw[] = {"<!-- comment -->",
                                       "<![CDATA[ <cdata> & ]]>",
                                       "&amp;&#65;&#x42;",
                                       "&lt;&gt;&apos;&quot;",
                                       "  \n\t",
                                       "<?pi data?>",
                                       "&undefined;",
                                       "]]>",
                                       "<!--",
                                       "&#xD800;",
                                       "text"};
    // Cases 0 to 3 duplicate or remove the element or one of its attributes, and 4 to 8 put in new
    // values, names, raw text or a prefix. A case that does not fit the chosen element changes
    // nothing, so a call can leave the tree as it was.
    switch (Below(9)) {
      case 0:
        if (parent) {
          // The element lies in its parent's contiguous children array, so the pointer difference
          // is its index. The root has no such array and is skipped.
          const size_t at = element - parent->children.data();
          // Puts a copy directly before the original. The insertion may move the array, so the
          // element pointer must not be used after it.
          parent->children.insert(parent->children.begin() + at, *element);
        }
        break;
      case 1:
        if (parent)
          parent->children.erase(parent->children.begin() +
                                 (element - parent->children.data()));
        break;
      case 2:
        if (!element->attributes.empty())
          element->attributes.erase(element->attributes.begin() +
                                    Below(element->attributes.size()));
        break;
      case 3:
        // Repeats an existing attribute under the same name, which makes the document not
        // well-formed.
        if (!element->attributes.empty())
          element->attributes.push_back(
              element->attributes[Below(element->attributes.size())]);
        break;
      case 4:
        if (!element->attributes.empty()) {
          element->attributes[Below(element->attributes.size())].second =
              kValues[Below(std::size(kValues))];
        }
        break;
      case 5:
        // The start and end tags are both written from this name, so a renamed element stays
        // balanced and only its meaning changes.
        element->name = kNames[Below(std::size(kNames))];
        break;
      case 6:
        // The bound is the size plus one, so the new piece can also land after the last child, or
        // become the first child of an empty element.
        element->children.insert(
            element->children.begin() + Below(element->children.size() + 1),
            Raw(kRaw[Below(std::size(kRaw))]));
        break;
      case 7:
        element->attributes.push_back(
            {kAttributes[Below(std::size(kAttributes))],
             kValues[Below(std::size(kValues))]});
        break;
      case 8:
        // The prefix "p" is declared nowhere in the seeds, so this yields the case on which XML
        // readers differ. A name that already has a prefix is left alone.
        if (element->name.find(':') == std::string::npos)
          element->name = "p:" + element->name;
        break;
    }
  }

  // Damages the written text, where it can break tags, quotes and UTF-8 sequences in ways that
  // MutateTree cannot.
  void MutateBytes(std::string& text) {
    // The first two cases need at least one byte to work on.
    if (text.empty())
      return;
    switch (Below(4)) {
      case 0:
        // Flips a single bit: with bit 0, "<" (0x3c) turns into "=" (0x3d).
        text[Below(text.size())] ^= static_cast<char>(1 << Below(8));
        break;
      case 1:
        // The new length is below the old one, so at least one byte is cut off and the text may
        // end up empty.
        text.resize(Below(text.size()));
        break;
      case 2:
        text.insert(Below(text.size() + 1), 1, '\0');
        break;
      case 3:
        text.insert(Below(text.size() + 1), 1, static_cast<char>(Below(256)));
        break;
    }
  }

 private:
  std::mt19937 random_;
};

// What the DOM itself makes of the text handed to it: whether it loads.
bool DomLoads(const std::wstring& text) {
  Microsoft::WRL::ComPtr<IXMLDOMDocument> document;
  const CLSID dom_document30 = {
      0xf5078f32,
      0xc551,
      0x11d3,
      {0x89, 0xb9, 0x00, 0x00, 0xf8, 0x1f, 0xe2, 0x21}};
  if (FAILED(::CoCreateInstance(dom_document30, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IXMLDOMDocument, &document))) {
    // A document object that cannot be created counts as text that does not load. If that happened
    // throughout, the comparison count at the end of the mutation test would fail.
    return false;
  }
  // Keeps the DOM from fetching external definitions, so the verdict depends on the text alone.
  document->put_resolveExternals(VARIANT_FALSE);
  const base::win::OwnedBstr bstr = base::win::AllocBstrFromWide(text);
  VARIANT_BOOL loaded = VARIANT_FALSE;
  Microsoft::WRL::ComPtr<IXMLDOMElement> root;
  // The return code is not enough: loadXML answers S_FALSE for bad XML, and SUCCEEDED accepts
  // that. The loaded flag decides, and the root is tested as well because get_documentElement can
  // also succeed with a null element.
  return SUCCEEDED(document->loadXML(bstr.Get(), &loaded)) &&
         loaded == VARIANT_TRUE &&
         SUCCEEDED(document->get_documentElement(&root)) && root;
}

// Two lowercase digits for each byte, so "win" becomes "77696e". An empty string becomes "-",
// which keeps its place among fields that are separated by blanks.
std::string Hex(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  if (text.empty())
    return "-";
  std::string hex;
  // Unsigned, because a byte such as 0xc3 would otherwise be negative where char is signed, and
  // its shifted value would index before the digits.
  for (unsigned char c : text) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

// Turns each run of blanks, tabs and line ends into one blank and drops those at the ends, so " a
// \n b " becomes "a b". Readers that differ only in how they keep white space then still compare
// equal.
std::string CollapseWhiteSpace(const std::string& text) {
  std::string out;
  for (const std::string& part : base::SplitString(
           text, " \t\r\n", base::WhitespaceHandling::kKeepWhitespace,
           base::SplitResult::kWantNonEmpty)) {
    out += (out.empty() ? "" : " ") + part;
  }
  return out;
}

// The reference reader's form of a parse.
std::string ReferenceForm(const std::optional<XmlUpdateResponse>& response) {
  if (!response)
    return "none";
  // Builds the line that the script must print for the same document. An app "a" with the single
  // data entry i=t gives "requirements - - - apps 1 app 61 - - - data 1 69 74". The counts stand
  // before the lists, so entries cannot be taken for the fields of another app. Of all the values,
  // only data text has its white space collapsed.
  const SystemRequirements& r = response->system_requirements;
  std::string text = "requirements " + Hex(r.platform) + " " + Hex(r.arch) +
                     " " + Hex(r.min_os_version) + " apps " +
                     std::to_string(response->apps.size());
  for (const XmlApp& app : response->apps) {
    text += " app " + Hex(app.app_id) + " " + Hex(app.manifest_version) + " " +
            Hex(app.run) + " " + Hex(app.arguments) + " data " +
            std::to_string(app.data.size());
    for (const XmlData& data : app.data)
      text += " " + Hex(data.index) + " " + Hex(CollapseWhiteSpace(data.text));
  }
  return text;
}

// Thousands of damaged manifests: each gets a result or none, without a
// crash or a hang, and every one that both the DOM and python3's expat read
// gets the same result from the parser as from an independent reader of the
// element table.
TEST_F(XmlUpdateResponseTest, XmlUpdateResponseMutationTest) {
  constexpr int kMutants = 4000;
  const std::vector<Node> seeds = Seeds();
  // The fixed seed gives the same mutants on each run, so the index printed by a failure
  // identifies the same text again.
  Mutator mutator(0x5eed);
  std::string batch;
  // This and the next vector are filled once per mutant and read back by the same index as the
  // script's lines.
  std::vector<std::string> parsed;
  std::vector<bool> dom_loads;
  int results = 0;
  for (int i = 0; i < kMutants; ++i) {
    // A copy, so that damage does not build up in the seeds, which take turns: mutant 4 starts
    // from seed 1.
    Node tree = seeds[i % seeds.size()];
    // Between zero and three changes. The untouched trees make sure that some valid documents are
    // compared.
    for (size_t n = mutator.Below(4); n > 0; --n)
      mutator.MutateTree(tree);
    std::string text = tree.Write();
    if (mutator.Below(3) == 0)
      mutator.MutateBytes(text);

    const std::optional<XmlUpdateResponse> response =
        ParseXmlUpdateResponse(text);
    results += response.has_value();
    parsed.push_back(ReferenceForm(response));

    // The reader sees exactly what the DOM was given: the text as UTF-16,
    // up to its first NUL.
    const std::wstring wide = base::ConvertUTF8ToWide(text);
    const std::wstring seen(wide.c_str());
    dom_loads.push_back(DomLoads(seen));
    // Converted back from what the DOM was given rather than taken from the mutant, so both
    // readers see the same characters even where the mutant held invalid UTF-8.
    const std::string utf8 = base::ConvertWideToUTF8(seen);
    // Each record is the byte count, a line end, the text and another line end. The count is
    // needed because a mutant may itself contain line ends.
    batch += std::to_string(utf8.size()) + "\n" + utf8 + "\n";
  }
  // Mutants that still parse and mutants that fail both occur.
  EXPECT_GT(results, kMutants / 10);
  // With 4000 mutants, more than 400 and fewer than 3600 must parse. Outside that range the
  // mutations would be too harsh or too mild to test both outcomes.
  EXPECT_LT(results, kMutants - kMutants / 10);

  test::ScratchDirectory directory;
  const base::FilePath input = directory.path().Append(L"mutants.txt");
  const base::FilePath output = directory.path().Append(L"verdicts.txt");
  ASSERT_TRUE(base::WriteFile(
      input,
      std::span(reinterpret_cast<const uint8_t*>(batch.data()), batch.size())));
  const std::optional<std::string> host_input = test::HostPath(input);
  ASSERT_TRUE(host_input);
  // One run of the script judges the whole batch, which avoids starting Python for each mutant.
  const std::optional<std::string> verdicts = test::RunPython3Script(
      "../win/test/xml_update_response_reference.py", {*host_input}, output);
  ASSERT_TRUE(verdicts);

  int compared = 0;
  int readers_disagree = 0;
  const std::vector<std::string> lines = base::SplitString(
      *verdicts, "\n", base::WhitespaceHandling::kKeepWhitespace,
      base::SplitResult::kWantNonEmpty);
  // Stops the test if any verdict is lacking, since the loop below indexes one line per mutant.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kMutants));
  for (int i = 0; i < kMutants; ++i) {
    // A verdict line starts with the mutant's index, as in "12 malformed". The blank belongs to
    // the prefix, so that "1" does not match the line of mutant 12.
    const std::string prefix = std::to_string(i) + " ";
    // Searching backwards from position 0 can only match at the start of the line, which makes
    // this a prefix test.
    ASSERT_EQ(lines[i].rfind(prefix, 0), 0u) << lines[i];
    const std::string verdict = lines[i].substr(prefix.size());
    // "malformed" means that the script could not read the XML at all. A readable document that
    // the format refuses has to come back as "none" to equal ReferenceForm.
    const bool python_reads = verdict != "malformed";
    if (python_reads != dom_loads[i]) {
      // The two XML readers differ on a few inputs (Wine's DOM accepts an
      // undeclared prefix and refuses an unknown encoding name, say).
      ++readers_disagree;
      continue;
    }
    // Neither reader accepts the text, so the parser must have refused it too.
    if (!python_reads) {
      EXPECT_EQ(parsed[i], "none") << i;
      continue;
    }
    ++compared;
    EXPECT_EQ(parsed[i], verdict) << "mutant " << i;
  }
  // Guards against a test that passes by comparing little: more than 2000 mutants must be compared
  // in full, and the readers may differ on fewer than 200.
  EXPECT_GT(compared, kMutants / 2);
  EXPECT_LT(readers_disagree, kMutants / 20);
}

}  // namespace
}  // namespace updater
