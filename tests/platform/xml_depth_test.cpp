// The nesting guard run before the recursive XML parsers see a document.
#include "platform/xml_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qv::platform::kMaxXmlDepth;
using qv::platform::XmlNestingDepth;

// Builds `depth` opening tags followed by as many closing ones, so Nested(2) is "<a><a></a></a>"
// with a nesting depth of 2.
std::string Nested(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "<a>";
  for (std::size_t i = 0; i < depth; ++i) text += "</a>";
  return text;
}

// The depth is the deepest run of open start tags. "<a/>" alone gives 0, and in the siblings case
// r holding a gives 2. Markup inside comments, processing instructions, CDATA and quoted values
// opens nothing. A document of 100000 levels reports only kMaxXmlDepth + 1, so counting stops one
// past the bound.
TEST(XmlDepthTest, CountsElementsTheWayAParserTokenizesThem) {
  const struct {
    const char* name;
    std::string text;
    std::size_t depth;
  } cases[] = {
      {"empty", "", 0},
      {"text only", "plain > text", 0},
      {"one element", "<a/>", 0},
      {"siblings", "<r><a></a><b/><c x='1'>t</c></r>", 2},
      {"declaration, comment, processing instruction, CDATA skipped",
       "<?xml version=\"1.0\"?><!-- <a><a> --><r><?pi <a>?><![CDATA[<a><a><a>]]></r>", 1},
      {"doctype with an internal subset", "<!DOCTYPE r [<!ELEMENT r ANY><!ENTITY e \"<a>\">]><r><b/></r>", 1},
      {"quoted values may hold > and />", "<r a=\"x/>\" b='>'><c d=\"/\"></c></r>", 2},
      {"empty-element tags with attributes", "<r><a x=\"1\"/><a/></r>", 1},
      {"unclosed elements still count", "<r><a><b>", 3},
      {"at the bound", Nested(kMaxXmlDepth), kMaxXmlDepth},
      {"past the bound stops counting", Nested(100000), kMaxXmlDepth + 1},
      {"unterminated start tag", "<r><a x=\"", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(XmlNestingDepth(c.text), c.depth);
  }
  // Allowed means at most kMaxXmlDepth levels: exactly the bound passes and one more fails.
  EXPECT_TRUE(qv::platform::XmlDepthAllowed(Nested(kMaxXmlDepth)));
  EXPECT_FALSE(qv::platform::XmlDepthAllowed(Nested(kMaxXmlDepth + 1)));
}

}  // namespace
