// qvlog event decode: reads one event record in its text archive form on
// standard input and prints it as one JSON object on one line.
// qvlog event encode: the reverse; reads that JSON object and writes the
// archive (no trailing line feed).
//
// JSON keys: category, name, code, sender, extraCode, extraText1, extraText2,
// payload (Base64), extraValue, dataText, attachments (a list of objects with
// kind, fileName, directory). Text is UTF-8 in JSON and UTF-16 in the
// archive; an unpaired surrogate of the archive prints as U+FFFD. encode
// takes missing keys at their defaults and refuses unknown keys, values of
// the wrong type or out of range, and invalid Base64.
//
// Exit status: 0 success, 1 input that does not decode (with a message on
// standard error), 2 usage or I/O errors.
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <string>
#include <vector>

#include "interfaces/event_data.h"
#include "module/event_codec.h"
#include "platform/utf.h"
#include "tools/qvlog/commands.h"

namespace qvlog {
namespace {

using json = nlohmann::ordered_json;  // keys in the record's field order
using qv::platform::Utf16ToUtf8;
using qv::platform::Utf8ToUtf16;

// Largest input taken; a record of the module is a few kilobytes.
constexpr size_t kMaxInput = 256u << 20;

// Error text of input that does not decode.
struct BadInput {
  std::string what;
};

bool ReadStdin(std::string& text) {
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
    text.append(buffer, n);
    if (text.size() > kMaxInput) return false;
  }
  return !std::ferror(stdin);
}

bool WriteStdout(const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

json ToJson(const EventData& record) {
  json attachments = json::array();
  for (const Attachment& a : record.attachments) {
    attachments.push_back(
        {{"kind", a.kind}, {"fileName", Utf16ToUtf8(a.fileName)}, {"directory", Utf16ToUtf8(a.directory)}});
  }
  json out = json::object();
  out["category"] = Utf16ToUtf8(record.category);
  out["name"] = Utf16ToUtf8(record.name);
  out["code"] = record.code;
  out["sender"] = Utf16ToUtf8(record.sender);
  out["extraCode"] = record.extraCode;
  out["extraText1"] = Utf16ToUtf8(record.extraText1);
  out["extraText2"] = Utf16ToUtf8(record.extraText2);
  out["payload"] = EncodeBase64(record.PayloadBytes());
  out["extraValue"] = record.extraValue;
  out["dataText"] = Utf16ToUtf8(record.dataText);
  out["attachments"] = std::move(attachments);
  return out;
}

std::u16string TextField(const json& value, const std::string& key) {
  if (!value.is_string()) throw BadInput{"\"" + key + "\" must be a string"};
  return Utf8ToUtf16(value.get_ref<const std::string&>());
}

template <typename T>
T IntegerField(const json& value, const std::string& key) {
  const bool fits = (value.is_number_unsigned() && value.get<uint64_t>() <= uint64_t{std::numeric_limits<T>::max()}) ||
                    (value.is_number_integer() && !value.is_number_unsigned() &&
                     value.get<int64_t>() >= int64_t{std::numeric_limits<T>::min()} &&
                     value.get<int64_t>() <= int64_t{std::numeric_limits<T>::max()});
  if (!fits) throw BadInput{"\"" + key + "\" must be an integer that fits " + (std::is_signed_v<T> ? "int32" : "uint32")};
  return static_cast<T>(value.get<int64_t>());
}

Attachment AttachmentFromJson(const json& in) {
  if (!in.is_object()) throw BadInput{"each attachment must be an object"};
  Attachment a;
  for (const auto& [key, value] : in.items()) {
    if (key == "kind") {
      a.kind = IntegerField<uint32_t>(value, key);
    } else if (key == "fileName") {
      a.fileName = TextField(value, key);
    } else if (key == "directory") {
      a.directory = TextField(value, key);
    } else {
      throw BadInput{"unknown attachment key \"" + key + "\""};
    }
  }
  return a;
}

EventData FromJson(const json& in) {
  if (!in.is_object()) throw BadInput{"the input must be one JSON object"};
  EventData record;
  for (const auto& [key, value] : in.items()) {
    if (key == "category") {
      record.category = TextField(value, key);
    } else if (key == "name") {
      record.name = TextField(value, key);
    } else if (key == "code") {
      record.code = IntegerField<int32_t>(value, key);
    } else if (key == "sender") {
      record.sender = TextField(value, key);
    } else if (key == "extraCode") {
      record.extraCode = IntegerField<int32_t>(value, key);
    } else if (key == "extraText1") {
      record.extraText1 = TextField(value, key);
    } else if (key == "extraText2") {
      record.extraText2 = TextField(value, key);
    } else if (key == "payload") {
      if (!value.is_string()) throw BadInput{"\"payload\" must be a Base64 string"};
      std::vector<uint8_t> bytes;
      if (!DecodeBase64(value.get_ref<const std::string&>(), bytes) ||
          bytes.size() > std::numeric_limits<uint32_t>::max()) {
        throw BadInput{"\"payload\" is not valid Base64"};
      }
      record.SetPayload(bytes.data(), static_cast<uint32_t>(bytes.size()));
    } else if (key == "extraValue") {
      record.extraValue = IntegerField<uint32_t>(value, key);
    } else if (key == "dataText") {
      record.dataText = TextField(value, key);
    } else if (key == "attachments") {
      if (!value.is_array()) throw BadInput{"\"attachments\" must be a list"};
      for (const json& item : value) record.attachments.push_back(AttachmentFromJson(item));
    } else {
      throw BadInput{"unknown key \"" + key + "\""};
    }
  }
  return record;
}

int RunDecode() {
  std::string input;
  if (!ReadStdin(input)) {
    std::fprintf(stderr, "qvlog event decode: cannot read standard input (or larger than 256 MiB)\n");
    return 2;
  }
  EventData record;
  try {
    EventArchiveReader reader(input);
    reader.Load(record);
    if (!reader.AtEnd()) {
      std::fprintf(stderr, "qvlog event decode: data after the first record\n");
      return 1;
    }
  } catch (const ArchiveException& e) {
    std::fprintf(stderr, "qvlog event decode: %s\n", e.what());
    return 1;
  }
  if (!WriteStdout(ToJson(record).dump() + "\n")) {
    std::fprintf(stderr, "qvlog event decode: cannot write the output\n");
    return 2;
  }
  return 0;
}

int RunEncode() {
  std::string input;
  if (!ReadStdin(input)) {
    std::fprintf(stderr, "qvlog event encode: cannot read standard input (or larger than 256 MiB)\n");
    return 2;
  }
  std::string archive;
  try {
    archive = SaveEventText(FromJson(json::parse(input)));
  } catch (const json::exception& e) {
    std::fprintf(stderr, "qvlog event encode: %s\n", e.what());
    return 1;
  } catch (const BadInput& e) {
    std::fprintf(stderr, "qvlog event encode: %s\n", e.what.c_str());
    return 1;
  }
  if (!WriteStdout(archive)) {
    std::fprintf(stderr, "qvlog event encode: cannot write the output\n");
    return 2;
  }
  return 0;
}

CommandRegistrar registrar([](CLI::App& app) {
  auto* event = app.add_subcommand("event", "Convert event records between their text archive and JSON");
  event->require_subcommand(1);
  auto* decode = event->add_subcommand("decode", "Read a text archive on stdin; print the record as JSON");
  decode->callback([] { SetExitStatus(RunDecode()); });
  auto* encode = event->add_subcommand("encode", "Read a record as JSON on stdin; write its text archive");
  encode->callback([] { SetExitStatus(RunEncode()); });
});

}  // namespace
}  // namespace qvlog
