#pragma once
// The store's files under its output folder DIR (shared by every store
// process that writes there):
//
//   DIR/<endpoint id>/<YYYY-MM-DD>.jsonl   the records, one JSON line each;
//                                           the day is the UTC day the file
//                                           was stored (all records of one
//                                           file land in one day's file)
//   DIR/<endpoint id>/.index               which files are stored (below)
//   DIR/rejected/<key>.cl                  a file that could not be read, as
//                                           received, and one line per file
//   DIR/rejected/reasons.log               "<utc> <file id> <key>.cl: <why>"
//   DIR/.spool/<key>/<i>                   chunks of a file still incomplete
//
// Exactly once: the index is an append-only journal of
//   "B <jsonl name> <offset> <file id>"  before the records are appended
//   "C <file id>"                        once they are written and fsynced
// each line fsynced before the next step. Every step runs under an
// exclusive flock of the index (and of the target file while appending), so
// appends of several processes never interleave. A "B" line without its "C"
// can only be the journal's last line (the writer died mid-append): the next
// append of that endpoint first truncates that target file back to the
// recorded offset, which drops the partial records; the message, never
// acknowledged, comes again and is stored then. A torn last journal line is
// cut off the same way.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qv::collector {

class RecordStore {
 public:
  // Creates DIR when missing. Throws std::runtime_error on I/O errors.
  explicit RecordStore(std::string outDir);

  bool IsStored(const std::string& endpoint, const std::string& fileId);

  // Appends `lines` (complete JSON lines) as the file `fileId` of `endpoint`
  // to DIR/<endpoint>/<day>.jsonl, fsyncs, then records it in the index.
  // False (and nothing written) when the file is stored already. Throws
  // std::runtime_error on I/O errors; the journal then lets the next append
  // undo what was written.
  bool Append(const std::string& endpoint, const std::string& fileId, const std::string& day,
              std::string_view lines);

  // Keeps a file that cannot be read in DIR/rejected/ with one line saying
  // why. Once per file id. Throws std::runtime_error on I/O errors.
  void Reject(const std::string& fileId, std::string_view bytes, const std::string& reason);

  // Keeps chunk `index` (1-based) of `count` of the file `fileId`; once all
  // chunks are there, returns the whole file (and keeps the chunks until
  // SpoolDone). Several processes may share the spool.
  std::optional<std::string> SpoolChunk(const std::string& fileId, std::size_t index, std::size_t count,
                                        std::string_view data);
  void SpoolDone(const std::string& fileId);

  // Today's UTC day, "YYYY-MM-DD".
  static std::string UtcDay();
  const std::string& OutDir() const { return outDir; }

 private:
  struct IndexState {
    std::uint64_t offset = 0;          // bytes of the journal already read
    std::set<std::string> committed;
    // The last "B" line without its "C": target name and offset.
    std::optional<std::pair<std::string, std::uint64_t>> pending;
  };
  // Reads the journal from the cached offset (the caller holds its flock).
  void Refresh(int fd, IndexState& state);
  int OpenIndex(const std::string& endpoint);

  std::string outDir;
  std::mutex mutex;  // one append at a time in this process
  std::map<std::string, IndexState> states;
};

// Key of a file id in file names: 32 hex digits of its SHA-256.
std::string FileKey(const std::string& fileId);

}  // namespace qv::collector
