#pragma once
// The upload ledger: which compressed log files were handed to the event
// queue for upload, in which batch and when. The upload adds one entry per
// attached file and skips files sent less than an hour ago; the confirmation
// of a batch finds its files here and drops the entries of deleted files.
//
// On disk the ledger is `UploadEntries.bin` in the agent's persist folder: a
// serialization text archive (version 5) of the entry list whose UTF-16
// strings are stored as their little-endian bytes, written through a
// text-mode stream, so every 0x0A byte (also one inside string data) is
// stored as 0x0D 0x0A and read back as 0x0A. The file moves unchanged between
// this build and the Windows one. Only the handler thread touches the ledger.
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <utility>

namespace qv::platform {
class Clock;
class FileSystem;
}

// One file of one "SendLog" batch.
class UploadEntry {
 public:
  UploadEntry() = default;
  UploadEntry(std::u16string filePath, std::u16string batchId, uint64_t queuedTime)
      : filePath(std::move(filePath)), batchId(std::move(batchId)), queuedTime(queuedTime) {}
  virtual ~UploadEntry() = default;
  UploadEntry(const UploadEntry&) = default;
  UploadEntry& operator=(const UploadEntry&) = default;
  UploadEntry(UploadEntry&&) = default;
  UploadEntry& operator=(UploadEntry&&) = default;

  friend bool operator==(const UploadEntry& a, const UploadEntry& b) {
    return a.filePath == b.filePath && a.batchId == b.batchId && a.queuedTime == b.queuedTime;
  }

  // Full path of the attached file (log folder, "/", name).
  std::u16string filePath;
  // GUID text of the "SendLog" event that carried the file.
  std::u16string batchId;
  // Start of the upload run, as a Windows file time (100 ns since 1601 UTC).
  uint64_t queuedTime = 0;
};

// The ledger: entries in the order they were added. A file may have several
// entries, one per batch that carried it.
class UploadEntries {
 public:
  using List = std::list<UploadEntry>;
  using iterator = List::iterator;
  using const_iterator = List::const_iterator;

  UploadEntries() = default;
  virtual ~UploadEntries() = default;
  UploadEntries(const UploadEntries&) = default;
  UploadEntries& operator=(const UploadEntries&) = default;
  UploadEntries(UploadEntries&&) = default;
  UploadEntries& operator=(UploadEntries&&) = default;

  void Append(UploadEntry entry) { entries_.push_back(std::move(entry)); }
  // Removes one entry; returns the iterator after it.
  iterator Remove(const_iterator at) { return entries_.erase(at); }
  // Removes every entry for which `pred(entry)` holds; returns how many.
  template <typename Pred>
  std::size_t RemoveIf(Pred pred) {
    return entries_.remove_if(pred);
  }
  void Clear() { entries_.clear(); }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const List& Entries() const { return entries_; }

  friend bool operator==(const UploadEntries& a, const UploadEntries& b) { return a.entries_ == b.entries_; }

 private:
  List entries_;
};

// Name of the ledger file in the persist folder.
inline constexpr char16_t kUploadEntriesFileName[] = u"UploadEntries.bin";
// Entries older than this at load time are dropped (one day in file-time units).
inline constexpr uint64_t kUploadEntryMaxAge = 864000000000ULL;
// Archive library version written in the header; files of a newer version are refused.
inline constexpr unsigned kUploadEntriesArchiveVersion = 5;

// persistFolder + "/" + "UploadEntries.bin".
std::u16string UploadEntriesPath(std::u16string_view persistFolder);

// The bytes of the file for `entries`, with the text-mode CR LF translation.
std::string EncodeUploadEntries(const UploadEntries& entries);
// Replaces the contents of `*entries` with the archive in `bytes` (file bytes,
// CR LF read back as LF). On failure returns false and keeps the entries read
// before the damage.
bool DecodeUploadEntries(std::string_view bytes, UploadEntries* entries);

// Loads the ledger from `path`, then drops entries queued more than one day
// before `clock`'s current time (an entry exactly one day old stays). False
// when the file is missing, unreadable or damaged; then no purge happens and
// the entries read before the damage stay.
bool LoadUploadEntries(qv::platform::FileSystem& fs, UploadEntries& entries, const std::u16string& path,
                       qv::platform::Clock& clock);

// Writes the whole ledger to persistFolder + "/UploadEntries.bin", replacing
// the file atomically (a failed save leaves the previous file whole). False
// on any failure; nothing is logged.
bool SaveUploadEntries(qv::platform::FileSystem& fs, const UploadEntries& entries, std::u16string_view persistFolder);
