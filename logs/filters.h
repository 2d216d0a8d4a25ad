#pragma once
// Record filters: after the processors have enriched a record, the filters
// decide what reaches the processed log. A filter may let the record through,
// drop it, or put other records in its place.
//
// Filters share one "handled" flag per record. Filters::Apply clears it once,
// runs every filter on the same record, flag and output list, and finally
// appends the record itself when the flag is clear. Each regex filter clears
// the flag when it starts and each programmatic filter sets it to its own
// verdict, so the last of them decides whether the record is passed on.
//
// Filters are used by one thread at a time and take no locks.
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/log_filter.h"
#include "logs/line_parser.h"

namespace Quarvelon::Xpf {
class EpsXpfModule;
}

namespace Quarvelon::Logs {

// The records a filter run produces, written front to back.
using RecordList = std::list<LineParser>;

class FilterBase {
 public:
  virtual ~FilterBase() = default;
  // Decides about `record`: may append records to `output` and set or clear
  // `handled` (set: the record itself is not passed on). False on failure;
  // the chain then stops and the record is not passed on.
  virtual bool Filter(const LineParser& record, bool& handled, RecordList& output) = 0;
};

class Filters {
 public:
  Filters() = default;
  Filters(const Filters&) = delete;
  Filters& operator=(const Filters&) = delete;
  virtual ~Filters() = default;

  // Appends a filter; false (and nothing added) for null.
  bool Add(std::shared_ptr<FilterBase> filter);

  // Runs every filter in insertion order and appends a copy of `record` to
  // `output` when no filter left the handled flag set. Stops at the first
  // filter that fails and answers false (what was appended so far stays).
  // Exceptions of a filter (for example of the regex engine) pass through.
  bool Apply(const LineParser& record, RecordList& output);
  // The same, moving `record` into `output` instead of copying it: for a
  // caller that is done with it (a record may be as large as its raw log).
  bool Apply(LineParser&& record, RecordList& output);

  size_t Size() const { return filters_.size(); }

 private:
  std::vector<std::shared_ptr<FilterBase>> filters_;
};

// Regular expressions over record fields.
//
// Text model: every UTF-16 code unit of a field and of an expression is one
// character to the engine, so a character outside the Basic Multilingual
// Plane is two characters (a surrogate pair), exactly as on a platform with
// 16-bit wchar_t. A rule document therefore matches the same records on every
// platform: "^.$" does not match a lone emoji, ".." does, and unpaired
// surrogates in a record are matched as they stand. Character classes and
// case-insensitive matching ((?i)) follow Unicode for BMP characters (the
// engine uses the C.UTF-8 locale when the system has it).
class RegExFilterObject {
 public:
  // Compiles `expression` with the default (Perl/ECMAScript, case-sensitive)
  // syntax. Throws boost::regex_error (a std::runtime_error) for an invalid
  // expression.
  RegExFilterObject(int32_t fieldId, bool keep, std::u16string_view expression);
  RegExFilterObject(const RegExFilterObject&) = delete;
  RegExFilterObject& operator=(const RegExFilterObject&) = delete;
  virtual ~RegExFilterObject();

  // True when the record passes this test: the whole text of the field
  // (empty when absent) matches and keep is set, or it does not match and
  // keep is clear. Throws std::runtime_error when the engine gives up on
  // the text (see RegExFilter).
  bool Passes(const LineParser& record) const;

  int32_t GetFieldId() const { return fieldId_; }
  bool GetKeep() const { return keep_; }

 private:
  struct Compiled;

  int32_t fieldId_;
  bool keep_;
  std::unique_ptr<Compiled> regex_;
};

class RegExFilterRule {
 public:
  explicit RegExFilterRule(bool keep) : keep_(keep) {}
  virtual ~RegExFilterRule() = default;

  void AddObject(std::shared_ptr<RegExFilterObject> object);
  // True when every object passes (a rule without objects matches all).
  bool Matches(const LineParser& record) const;

  bool GetKeep() const { return keep_; }
  const std::vector<std::shared_ptr<RegExFilterObject>>& GetObjects() const { return objects_; }

 private:
  bool keep_;
  std::vector<std::shared_ptr<RegExFilterObject>> objects_;
};

// A filter driven by a rule document (UTF-8 XML):
//
//   <RegExFilter>                       first top-level element of that name
//     <RegExRule keep="0">              rules in order; keep="0" drops, else keeps
//       <RegExObject field="11" expression=".*\.tmp" keep="1"/>
//     </RegExRule>                      objects in order, combined with "and"
//   </RegExFilter>
//
// "field" is a decimal field id read like atoi (absent: -1, which no record
// holds, so the test sees empty text); "expression" absent is empty; an
// object's keep="0" means the field must not match. The first rule that
// matches decides: a keep rule appends a copy of the record, and either kind
// sets the handled flag. A record that no rule matches is passed on.
//
// An expression the engine gives up on for one field (too complex for that
// text: catastrophic backtracking, stack or state limits) makes its rule
// count as not matching for that record; the record itself is not at fault
// and the other rules still decide. Each such case is counted.
class RegExFilter : public FilterBase {
 public:
  RegExFilter() = default;
  ~RegExFilter() override = default;

  // Replaces the rules with those of `document`. True when it was read (a
  // document without a RegExFilter element gives no rules); false for
  // malformed XML or an invalid expression, leaving no rules; `error` (when
  // given) then says why.
  bool Load(std::string_view document, std::string* error = nullptr);

  bool Filter(const LineParser& record, bool& handled, RecordList& output) override;

  const std::vector<std::shared_ptr<RegExFilterRule>>& GetRules() const { return rules_; }

  // How many rule tests the engine gave up on since the last call, and
  // starts counting again.
  std::size_t TakeAbandonedMatches();

 private:
  std::vector<std::shared_ptr<RegExFilterRule>> rules_;
  std::size_t abandoned_ = 0;
};

// A filter that hands each record to the LogFilter function of a library
// (contract in interfaces/log_filter.h).
//
// A library runs with the agent's rights, so Load takes one only from an
// absolute path naming a regular file (not a symbolic link) that is owned by
// root or by the process's effective user and is not writable by group or
// others; it is loaded through the very file descriptor that was checked.
// Anything else is refused like a library without LogFilter.
class ProgrammaticFilter : public FilterBase {
 public:
  ProgrammaticFilter();
  ~ProgrammaticFilter() override;

  // Frees any library held, then loads the one at `path` (UTF-16) and looks
  // up LogFilter. True when both succeeded; otherwise `error` (when given)
  // says why.
  bool Load(const std::u16string& path, std::string* error = nullptr);

  // Without a loaded LogFilter: true, flag untouched. Otherwise calls it with
  // the 39 fields as BSTRs; result 1 sets the flag, 2 clears it (both answer
  // true); any other result or an exception answers false.
  bool Filter(const LineParser& record, bool& handled, RecordList& output) override;

  bool IsLoaded() const { return logFilter_ != nullptr; }

 private:
  std::unique_ptr<Xpf::EpsXpfModule> module_;
  QvLogFilterFn logFilter_ = nullptr;
};

// The record callback handed to LogFilter: `context` is the RecordList of the
// running call. See QvEmitRecordFn in interfaces/log_filter.h.
void EmitRecord(QvBstr* fields, int32_t count, void* context);

}  // namespace Quarvelon::Logs
