/*
 * Turns a processed log from its UTF-16LE XML bytes into JSON lines. The bytes are converted to
 * UTF-8, keeping lone surrogates, then parsed by pugixml with only escapes decoded, and each <log>
 * element becomes one ordered JSON object. Record attributes whose names match the field-name
 * table are copied into `fields` under their numeric id, as is each <data> child under its id
 * attribute. Each data value is converted back to UTF-16LE, hashed and compared with its
 * upper-case hex hash, so the check covers the same code units the writer hashed.
 */
#include "collector/processed_log.h"

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <cstdint>
#include <cstring>

#include "collector/protocol.h"
#include "logs/field_names.h"

namespace qv::collector {
namespace {

// UTF-16LE to UTF-8; an unpaired surrogate is kept as its own three-byte
// sequence (as WTF-8 does) so that it survives the trip through the parser
// and back, and its hash can still be checked.
bool Utf16LeToWtf8(std::string_view in, std::string& out, std::string& reason) {
  if (in.size() % 2 != 0) {
    reason = "odd byte count for UTF-16";
    return false;
  }
  out.clear();
  out.reserve(in.size() / 2 + 16);
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size() / 2;
  std::size_t i = 0;
  // A leading byte-order mark (bytes FF FE, read little-endian as 0xFEFF) is skipped and never
  // copied into the output.
  if (n > 0 && (p[0] | p[1] << 8) == 0xFEFF) i = 1;
  // Encodes one code point in 1 to 4 bytes. A lone surrogate takes the three-byte branch, e.g.
  // 0xD800 becomes ED A0 80, which strict UTF-8 would refuse.
  auto put = [&out](char32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | cp >> 6));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | cp >> 12));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | cp >> 18));
      out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  };
  for (; i < n; ++i) {
    const char32_t u = p[2 * i] | p[2 * i + 1] << 8;
    if (u == 0) {
      reason = "NUL character in the document";
      return false;
    }
    // A high surrogate followed by a low one is combined: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600. A high surrogate at the end, or one followed by anything else, falls
    // through to put() as a lone unit.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      const char32_t v = p[2 * i + 2] | p[2 * i + 3] << 8;
      if (v >= 0xDC00 && v <= 0xDFFF) {
        put(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++i;
        continue;
      }
    }
    put(u);
  }
  return true;
}

// The inverse: UTF-8 (with WTF-8 lone surrogates) to UTF-16LE bytes.
// Malformed bytes become U+FFFD.
std::string Wtf8ToUtf16Le(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  auto unit = [&out](char32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t i = 0;
  while (i < in.size()) {
    const unsigned char c = p[i];
    // The length comes from the lead byte: 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is 4. A stray
    // continuation byte or an F8-FF lead gives 0; that byte, like a truncated sequence, becomes
    // one U+FFFD.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > in.size()) {
      unit(0xFFFD);
      ++i;
      continue;
    }
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool good = true;
    for (int k = 1; k < len; ++k) {
      // On a bad continuation byte only the lead byte is replaced, and the scan resumes at the
      // very next byte.
      if ((p[i + k] & 0xC0) != 0x80) good = false;
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    if (!good) {
      unit(0xFFFD);
      ++i;
      continue;
    }
    i += len;
    // Code points above the BMP are split back into a pair: 0x1F600 minus 0x10000 is 0xF600,
    // giving D800+0x3D = D83D and DC00+0x200 = DE00. A three-byte lone surrogate comes back as its
    // single original unit.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

std::string UpperHexSha256(std::string_view bytes) {
  // Sha256Hex yields lower-case digits, while the document's hash attributes are compared as
  // upper-case text, so the digest is upper-cased before the string compare.
  std::string hex = Sha256Hex(bytes);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

int FieldIdOfName(const char* name) {
  // Scans the whole id table for each attribute, skipping ids with an empty name.
  for (int id = Quarvelon::Logs::kMinFieldId; id <= Quarvelon::Logs::kMaxFieldId; ++id) {
    const char16_t* n = Quarvelon::Logs::kFieldNames[id];
    if (n[0] == 0) continue;
    std::size_t k = 0;
    while (n[k] != 0 && name[k] != 0 && static_cast<char16_t>(static_cast<unsigned char>(name[k])) == n[k]) ++k;
    if (n[k] == 0 && name[k] == 0) return id;
  }
  // -1 means the attribute has no field id, and the caller then leaves it out of `fields`.
  return -1;
}

}  // namespace

ReadResult ReadProcessedLog(std::string_view document, const std::string& endpoint, const std::string& file) {
  ReadResult result;
  std::string utf8;
  if (!Utf16LeToWtf8(document, utf8, result.reason)) return result;
  pugi::xml_document doc;
  // Escapes only: no end-of-line or attribute white-space folding, so a value
  // reads back with exactly the characters the writer escaped.
  const pugi::xml_parse_result parsed =
      doc.load_buffer(utf8.data(), utf8.size(), pugi::parse_minimal | pugi::parse_escapes, pugi::encoding_utf8);
  // The offset reported is into the converted UTF-8 buffer, not into the original UTF-16 bytes.
  if (!parsed) {
    result.reason = std::string("not a processed log: XML error at offset ") + std::to_string(parsed.offset) + ": " +
                    parsed.description();
    return result;
  }
  const pugi::xml_node root = doc.document_element();
  // For a document without elements, root.name() is "", so it also fails here.
  if (std::strcmp(root.name(), "logs") != 0) {
    result.reason = "not a processed log: root element is not <logs>";
    return result;
  }
  // These keys are copied only when the attribute exists, so absent ones are left out of the line.
  static constexpr const char* kNamed[] = {"code", "utc", "local", "machine", "user", "ntuser", "aduser"};
  for (const pugi::xml_node log : root.children("log")) {
    nlohmann::ordered_json rec;
    rec["endpoint"] = endpoint;
    rec["file"] = file;
    // pugixml returns "" for a missing attribute, so "guid" is always present, possibly empty.
    rec["guid"] = log.attribute("guid").value();
    for (const char* key : kNamed) {
      const pugi::xml_attribute a = log.attribute(key);
      if (a) rec[key] = a.value();
    }
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    for (const pugi::xml_attribute a : log.attributes()) {
      const int id = FieldIdOfName(a.name());
      // ordered_json keeps insertion order: the attribute fields come first, then the data lines.
      // A data line with an id already present overwrites the value in its first position.
      if (id >= 0) fields[std::to_string(id)] = a.value();
    }
    bool hashOk = true;
    for (const pugi::xml_node data : log.children("data")) {
      const char* value = data.attribute("value").value();
      // The id attribute is used verbatim as the key; a missing id gives the key "".
      fields[data.attribute("id").value()] = value;
      // A missing hash attribute reads as "", which never equals 64 hex digits. One failing data
      // line marks the whole record false.
      if (UpperHexSha256(Wtf8ToUtf16Le(value)) != data.attribute("hash").value()) hashOk = false;
    }
    rec["fields"] = std::move(fields);
    rec["hashOk"] = hashOk;
    if (!hashOk) ++result.badHashes;
    // The replace handler writes U+FFFD for bytes that are not valid UTF-8, such as a lone
    // surrogate's three bytes. The line therefore stays valid JSON, while the hash above was
    // checked on the original units.
    result.lines += rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    result.lines += '\n';
    ++result.records;
  }
  // ok is true even with zero records or with bad hashes; callers read badHashes and records for
  // those.
  result.ok = true;
  return result;
}

}  // namespace qv::collector
