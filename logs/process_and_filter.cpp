#include "logs/process_and_filter.h"

#include <utility>

#include "xpf/xpf_file.h"

namespace Quarvelon::Logs {

ProcessAndFilter::ProcessAndFilter(std::uint8_t doneMarker, const char16_t* errorExtension,
                                   RecordCrypto* crypto)
    : FileTransformation(doneMarker, errorExtension), writer(crypto) {
  // Paths are folded before the user names are looked up, and the machine
  // name comes last.
  processors.Add(std::make_shared<PathProcessor>());
  processors.Add(std::make_shared<UserProcessor>());
  processors.Add(std::make_shared<MachineProcessor>());
}

ProcessAndFilter::~ProcessAndFilter() = default;

bool ProcessAndFilter::AddFilter(std::shared_ptr<FilterBase> filter) {
  return filters.Add(std::move(filter));
}

bool ProcessAndFilter::Transform(Xpf::EpsXpfFile& input, Xpf::EpsXpfFile& output) {
  bool parsed = false;
  int outputFault = 0;
  try {
    writer.Open(output);
    parsed = Parser::Parse(*this, input);
  } catch (const OutputWriteError& e) {
    outputFault = e.code().value();
  } catch (...) {
    // A bad input (or memory exhaustion): end the document; an exception of
    // this last write goes up to TransformFile, which fails the file too.
    writer.Detach();
    return false;
  }
  if (outputFault != 0) {
    // The output refused bytes: the input is not at fault. The closing tag
    // cannot be written either; the partial output is dropped anyway.
    ReportOutputFault(outputFault);
    try {
      writer.Detach();
    } catch (...) {
    }
    return false;
  }
  writer.Detach();
  return parsed;
}

void ProcessAndFilter::OnDeclaration(const DeclarationParser&) {}

void ProcessAndFilter::OnLine(LineParser& record) {
  // The parser's record stays as it was read; the copy is enriched and
  // filtered. The results of both chains are not looked at: the copy goes on
  // in whatever state the processors left it, and only what the filters put
  // in the list is written.
  LineParser copy(record);
  processors.Process(copy);
  produced.clear();
  filters.Apply(copy, produced);
  while (!produced.empty()) {
    writer.WriteRecord(produced.front());
    produced.pop_front();
  }
}

bool ProcessAndFilter::OnInvalidLine(const std::u16string&, size_t) { return false; }

}  // namespace Quarvelon::Logs
