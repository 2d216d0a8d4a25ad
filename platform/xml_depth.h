#pragma once
// A cheap guard for the recursive XML parsers the agent uses (TinyXML,
// rapidxml): they descend once per nested element, so a document of a few
// hundred kilobytes nested tens of thousands deep exhausts the thread's stack
// and kills the process. Every document from outside is scanned first, and
// one nested deeper than kMaxXmlDepth is refused before a parser sees it.
#include <cstddef>
#include <string_view>

namespace qv::platform {

// Far beyond anything a real policy, rule, status or configuration document
// needs, far below what the parsers' recursion survives.
inline constexpr std::size_t kMaxXmlDepth = 256;

// The deepest element nesting of `text`, counted the way an XML parser
// tokenizes it (comments, CDATA sections, processing instructions and the
// document type declaration skipped, quoted attribute values skipped, empty-
// element tags not counted), stopping as soon as the count passes `limit`
// (then the answer is limit + 1). Malformed text is scanned as far as it
// goes: the parser refuses it afterwards.
std::size_t XmlNestingDepth(std::string_view text, std::size_t limit = kMaxXmlDepth);

// True when `text` is nested no deeper than kMaxXmlDepth.
inline bool XmlDepthAllowed(std::string_view text) { return XmlNestingDepth(text) <= kMaxXmlDepth; }

}  // namespace qv::platform
