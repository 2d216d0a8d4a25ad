#include "logs/process_and_filter.h"

#include <cerrno>
#include <new>
#include <utility>

#include "xpf/xpf_file.h"

namespace Quarvelon::Logs {

ProcessAndFilter::ProcessAndFilter(std::uint8_t doneMarker, const char16_t* errorExtension,
                                   RecordCrypto* crypto, const qv::platform::Env& env)
    : FileTransformation(doneMarker, errorExtension, env), writer(crypto) {
  // Paths are folded before the user names are looked up, and the machine
  // name comes last.
  processors.Add(std::make_shared<PathProcessor>());
  processors.Add(std::make_shared<UserProcessor>());
  processors.Add(std::make_shared<MachineProcessor>());
}

ProcessAndFilter::~ProcessAndFilter() = default;

bool ProcessAndFilter::AddFilter(std::shared_ptr<FilterBase> filter) {
  if (auto* regex = dynamic_cast<RegExFilter*>(filter.get()); regex != nullptr) regexFilters.push_back(regex);
  return filters.Add(std::move(filter));
}

bool ProcessAndFilter::Transform(Xpf::EpsXpfFile& input, Xpf::EpsXpfFile& output) {
  abandonedMatches = 0;
  for (RegExFilter* regex : regexFilters) regex->TakeAbandonedMatches();
  bool parsed = false;
  int outputFault = 0;
  try {
    writer.Open(output);
    parsed = Parser::Parse(*this, input);
  } catch (const OutputWriteError& e) {
    outputFault = e.code().value();
  } catch (const std::bad_alloc&) {
    // The machine ran out of memory, which says nothing about the input.
    outputFault = ENOMEM;
  } catch (...) {
    // A bad input: end the document; an exception of this last write goes
    // up to TransformFile, which fails the file too.
    writer.Detach();
    return false;
  }
  for (RegExFilter* regex : regexFilters) abandonedMatches += regex->TakeAbandonedMatches();
  if (outputFault != 0) {
    // Not the input's fault: the partial output is dropped and the input
    // kept for a later pass. The closing tag is not written (the output may
    // refuse it, or memory may be short).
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
  // The parser is done with its record when this returns, so it is enriched
  // and filtered in place and moved on, never copied: one record may be as
  // large as its raw log. The results of both chains are not looked at: the
  // record goes on in whatever state the processors left it, and only what
  // the filters put in the list is written.
  processors.Process(record);
  produced.clear();
  filters.Apply(std::move(record), produced);
  while (!produced.empty()) {
    writer.WriteRecord(produced.front());
    produced.pop_front();
  }
}

bool ProcessAndFilter::OnInvalidLine(const std::u16string&, size_t) { return false; }

}  // namespace Quarvelon::Logs
