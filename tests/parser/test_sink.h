#pragma once
// A ParserSink that writes every call into a readable transcript:
//   "D 2,1,5"            OnDeclaration with the declared ids
//   "L 1=c 2=t"          OnLine with the record's fields in id order
//   "I@4 a|b"            OnInvalidLine with position and the line as written
// Characters outside printable ASCII show as \xHHHH.
#include <string>
#include <vector>

#include "logs/parser.h"

namespace parser_test {

inline std::string Show(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%04X", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

class RecordingSink : public Quarvelon::Logs::ParserSink {
 public:
  explicit RecordingSink(bool invalidAnswer = false) : invalidAnswer_(invalidAnswer) {}

  void OnDeclaration(const Quarvelon::Logs::DeclarationParser& declaration) override {
    std::string line = "D ";
    for (size_t i = 0; i < declaration.GetFieldIds().size(); ++i) {
      if (i) line += ",";
      line += std::to_string(declaration.GetFieldIds()[i]);
    }
    calls.push_back(line);
  }
  void OnLine(Quarvelon::Logs::LineParser& record) override {
    std::string line = "L";
    for (const auto& [id, value] : record.GetFields()) line.append(" ").append(std::to_string(id)).append("=").append(Show(value));
    calls.push_back(line);
  }
  bool OnInvalidLine(const std::u16string& line, size_t position) override {
    calls.push_back(std::string("I@").append(std::to_string(position)).append(" ").append(Show(line)));
    return invalidAnswer_;
  }

  std::vector<std::string> calls;

 private:
  bool invalidAnswer_;
};

}  // namespace parser_test
