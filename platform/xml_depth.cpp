/*
 * Scans the text once, left to right, counting element depth: a start tag adds one, an end tag
 * takes one away (never below zero), an empty-element tag leaves it alone, and comments, CDATA
 * sections, processing instructions and declarations are skipped whole. StartsAt recognises each
 * construct and After finds its end; an unterminated construct runs to the end of the text. Once
 * the deepest count passes limit the scan stops and answers limit + 1.
 */
#include "platform/xml_depth.h"

namespace qv::platform {

namespace {

bool StartsAt(std::string_view text, std::size_t pos, std::string_view prefix) {
  // compare clamps the span to the text's end, so a prefix longer than what remains never matches.
  return text.compare(pos, prefix.size(), prefix) == 0;
}

// The position after `terminator` searched from `from`, or the end.
std::size_t After(std::string_view text, std::size_t from, std::string_view terminator) {
  const std::size_t found = text.find(terminator, from);
  return found == std::string_view::npos ? text.size() : found + terminator.size();
}

}  // namespace

std::size_t XmlNestingDepth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    if (text[i] != '<') {
      ++i;
      continue;
    }
    if (StartsAt(text, i, "<!--")) {
      // Searching from after the opener keeps its own dashes from closing it: "<!-->" stays open.
      i = After(text, i + 4, "-->");
    } else if (StartsAt(text, i, "<![CDATA[")) {
      i = After(text, i + 9, "]]>");
    } else if (StartsAt(text, i, "<?")) {
      i = After(text, i + 2, "?>");
    } else if (StartsAt(text, i, "<!")) {
      // A declaration; its internal subset may hold '>' inside brackets.
      int brackets = 0;
      std::size_t j = i + 2;
      for (; j < n; ++j) {
        if (text[j] == '[') {
          ++brackets;
        } else if (text[j] == ']') {
          --brackets;
        } else if (text[j] == '>' && brackets <= 0) {
          break;
        }
      }
      i = j + 1;
    } else if (StartsAt(text, i, "</")) {
      // A stray end tag at depth zero must not wrap the unsigned counter.
      if (depth > 0) --depth;
      i = After(text, i + 2, ">");
    } else {
      // A start tag: up to its '>', quoted values skipped.
      char quote = 0;
      std::size_t j = i + 1;
      for (; j < n; ++j) {
        const char c = text[j];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      // "<br/>" is empty and adds nothing; a tag cut off by the end of the text (j == n) counts as
      // a start tag. Example: "<a><b/></a>" gives deepest 1.
      const bool empty = j < n && text[j - 1] == '/' && j - 1 > i;
      if (!empty) {
        ++depth;
        if (depth > deepest) deepest = depth;
        // Unterminated: whatever follows cannot nest further.
        if (deepest > limit) return limit + 1;
      }
      i = j + 1;
    }
  }
  return deepest;
}

}  // namespace qv::platform
