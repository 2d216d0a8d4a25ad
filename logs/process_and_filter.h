#pragma once
// The process-and-filter stage: one raw log in, one processed log out.
//
// Every valid record of the raw log is enriched by the processor chain (path,
// then user, then machine), passed through the filters in the order they
// were added, and whatever the filters produce is written by the XML writer.
// The first invalid data line fails the whole file. Memory: the raw log's
// text plus one record at a time, never a second copy of a record, so the
// peak stays near twice the raw log's size whatever its records hold. Opening,
// locking, marking, durability and the error copy are those of
// FileTransformation (logs/file_transformation.h).
//
// One object serves one working thread for its whole life: the processors
// keep their caches from file to file. Not thread safe; two objects may race
// for the same input and exactly one of them gets it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "logs/file_transformation.h"
#include "logs/filters.h"
#include "logs/parser.h"
#include "logs/processors.h"
#include "logs/writer.h"
#include "xpf/machine_env.h"

namespace Quarvelon::Logs {

class ProcessAndFilter : public FileTransformation, public ParserSink {
 public:
  // `errorExtension` as for FileTransformation. `crypto` null: the agent's
  // crypto provider; a given one must outlive this object. Builds the
  // processor chain; no filter yet.
  ProcessAndFilter(std::uint8_t doneMarker, const char16_t* errorExtension,
                   RecordCrypto* crypto = nullptr, const qv::platform::Env& env = qv::MachineEnv());
  ~ProcessAndFilter() override;

  // Writes the processed log of `input` into `output`: the document head,
  // one element per record the filters let through, the closing tag. True
  // when every line of the input was valid and everything was written.
  // A write the output refuses (full disk, quota, I/O error) and memory
  // exhaustion (std::bad_alloc, reported as ENOMEM) are output faults, so
  // that TransformFile keeps the input for a later pass.
  bool Transform(Xpf::EpsXpfFile& input, Xpf::EpsXpfFile& output) override;

  // Appends a filter; false (and nothing added) for null. Call before the
  // first TransformFile.
  bool AddFilter(std::shared_ptr<FilterBase> filter);

  // The parser's limit: larger raw logs are set aside unread.
  std::uint64_t MaxInputSize() const override { return Parser::kMaxFileSize; }

  // The writer, for SetHeader (the endpoint identifier of the documents).
  XmlWriter& GetWriter() { return writer; }

  size_t FilterCount() const { return filters.Size(); }

  // Rule tests of the last Transform that the regex engine gave up on (see
  // RegExFilter); each counted as not matching.
  size_t AbandonedMatches() const { return abandonedMatches; }

  // ParserSink: a declaration needs no action; each record is processed,
  // filtered and written; an invalid data line stops the parse.
  void OnDeclaration(const DeclarationParser& declaration) override;
  void OnLine(LineParser& record) override;
  bool OnInvalidLine(const std::u16string& line, size_t position) override;

 private:
  Processors processors;
  Filters filters;
  XmlWriter writer;
  RecordList produced;  // reused from record to record
  std::vector<RegExFilter*> regexFilters;  // those of `filters`
  size_t abandonedMatches = 0;
};

}  // namespace Quarvelon::Logs
