#pragma once
// The frame of every one-file stage of the log pipeline (process-and-filter,
// compression): open the input and the output for exclusive use, run the
// stage's own Transform between them, then settle the fate of both files.
//
// The log folder is writable by other components of the machine, so nothing
// here follows a symbolic link or opens anything but a regular file with one
// link: every open goes through EpsXpfFile's exclusive open (O_NOFOLLOW, flock,
// fstat checks, truncation only once the lock is held). A file that fails
// those checks is treated as "cannot be opened" (input) or "cannot be
// created" (output, error copy).
//
// Durability: the output (its data and its folder entry) is flushed to
// stable storage (fsync) before its input is marked and deleted, and an error
// copy likewise before its input is marked, so a power cut never takes a log
// whose input is already gone.
//
// Order of operations for one file (the rename step relies on it to tell a
// complete temporary output from one a crash cut short):
//   lock input (note its size and modification time) -> read first byte ->
//   create and lock output -> Transform -> fsync output and its folder ->
//   check the input's size and time -> mark input (first byte = done
//   marker) -> delete input -> release input -> close output.
// While a stage works its input and its output are both locked. After a crash
// an output whose input still exists unmarked is incomplete; an output whose
// input is marked or gone is complete.
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "platform/env.h"
#include "xpf/machine_env.h"

namespace Quarvelon::Xpf {
class EpsXpfFile;
}

namespace Quarvelon::Logs {

// The extension (without its dot) of an input set aside when the stage has no
// error extension.
inline constexpr char16_t kHeldExtension[] = u"held";

// Result of FileTransformation::TransformFile.
//
// | value | meaning                                    | input afterwards          | output afterwards    |
// |-------|--------------------------------------------|---------------------------|----------------------|
// | 1     | transformed                                | marked, then deleted      | complete, fsynced    |
// | 2     | input or output path missing (null)        | untouched                 | not created          |
// | 3     | input's first byte is already the marker   | marked again, deleted     | not created          |
// | 4     | input cannot be opened (missing, locked    | untouched                 | not created          |
// |       | elsewhere, not a plain regular file), or   |                           | (removed)            |
// |       | it changed while it was read               |                           |                      |
// | 5     | input cannot be read (also: empty input)   | error copy (see below)    | not created          |
// | 6     | output cannot be created                   | untouched                 | not created          |
// | 7     | Transform failed or threw, or the input    | error copy                | removed              |
// |       | could not be positioned a second time      |                           |                      |
// | 7     | the input is MaxInputSize() bytes or more  | set aside (SetAside),     | not created          |
// |       | (InputTooLarge() true)                     | renamed, never copied     |                      |
// | 8     | the machine could not take the output      | untouched                 | removed              |
// |       | (full disk, quota, I/O error, failed fsync)|                           |                      |
// |       | or ran out of memory (std::bad_alloc)      |                           |                      |
//
// 8 is "try again later": the input is not at fault, gets no error copy and
// is not marked; the next pass offers it again. Callers that only know 1 and
// 4 treat 8 like every other failure, which keeps the input safe.
//
// An input whose size or modification time (nanoseconds) after Transform
// differs from what it had when it was opened was written by someone who did
// not hold its lock (a producer breaking its contract): what was parsed is
// half of it. The output is deleted, the input left exactly as it is, and the
// result is 4 with InputChangedWhileRead() true. 4 because its fates are
// those of "someone else is using the input": nothing was consumed, no output
// remains (the partial one was locked throughout and is gone before the call
// returns), and the next pass tries again. 8 would keep the input too, but it
// blames the machine, and callers count machine faults against an input.
enum TransformResult : std::int32_t {
  kTransformSucceeded = 1,
  kTransformMissingPath = 2,
  kTransformAlreadyDone = 3,
  kTransformCannotOpenInput = 4,
  kTransformCannotReadInput = 5,
  kTransformCannotCreateOutput = 6,
  kTransformFailed = 7,
  kTransformOutputFault = 8,
};

// The exception a stage (or a writer it uses) throws when the output stops
// taking bytes: it carries the errno of the failed write or flush. The frame
// turns it into result 8 whatever the errno, since a failed write is never
// the input's fault.
class OutputWriteError : public std::system_error {
 public:
  OutputWriteError(int errnoValue, const char* what)
      : std::system_error(errnoValue, std::generic_category(), what) {}
};

class FileTransformation {
 public:
  // `errorExtension` without a leading dot; null or empty means that failed
  // inputs are left in place instead of being saved and deleted. Every file
  // operation goes through `env`'s file system (its parts must outlive this
  // object).
  FileTransformation(std::uint8_t doneMarker, const char16_t* errorExtension, const qv::platform::Env& env = qv::MachineEnv());
  virtual ~FileTransformation();

  FileTransformation(const FileTransformation&) = delete;
  FileTransformation& operator=(const FileTransformation&) = delete;

  // Transforms the file at `inputPath` into a new file at `outputPath`
  // (NUL-terminated wide paths) and settles both files as the table above
  // says. Not thread safe on one object; two objects may race for one input:
  // exactly one gets past the exclusive open.
  TransformResult TransformFile(const char16_t* inputPath, const char16_t* outputPath);

  // The stage's own work. Both files are open and positioned at their start;
  // the output is empty. Returns true when the output is complete. Must close
  // neither file. To report that the output could not be written because of
  // the machine rather than the input, either throw OutputWriteError, throw a
  // std::system_error whose errno IsMachineFault, or call
  // ReportOutputFault(errno) and return false. Any other failure (false, any
  // other exception) counts against the input (result 7); std::bad_alloc
  // is the machine's (result 8, reported as ENOMEM).
  virtual bool Transform(Xpf::EpsXpfFile& input, Xpf::EpsXpfFile& output) = 0;

  // Writes `marker` over the first byte of the open `file`, deletes the file
  // by path (only if the path still names the open file) and closes it. A
  // failed step is not reported: a marked file left behind ends as result 3
  // at a later pass.
  void MarkAndRemove(Xpf::EpsXpfFile& file, std::uint8_t marker) const;

  // Copies the open `input` to its path + "." + `extension` (4096-byte
  // blocks), fsyncs the copy, then marks and deletes the input. Does nothing
  // when `extension` is empty. If the copy cannot be completed it is deleted
  // and the input stays untouched. Returns true when the copy was saved and
  // the input removed.
  bool SaveErrorCopy(Xpf::EpsXpfFile& input, const std::u16string& extension, std::uint8_t marker) const;

  // Sets the input at `inputPath` aside, whole: renames it to its path + "." +
  // the error extension, or + ".held" when there is none, under its
  // exclusive lock, never replacing a file, and fsyncs the folder. For an
  // input that keeps failing in a way that is not its fault, so that it stops
  // being offered while nothing of it is lost. 0, or an errno: EACCES or
  // ENOENT when it cannot be locked (or is not a plain file), EEXIST when the
  // new name is taken. `newPath` receives the new name either way.
  int SetAside(const std::u16string& inputPath, std::u16string& newPath) const;

  // Error copies and set-aside inputs of `folder`: the regular files whose
  // names end in "." + one of `extensions`. While what they take on disk
  // (allocated blocks, so a sparse file counts for what it really holds)
  // passes `capBytes`, the oldest (by modification time) is removed.
  // Answers the paths removed, oldest first.
  static std::vector<std::u16string> PruneErrorCopies(qv::platform::FileSystem& fs, const std::u16string& folder,
                                                      const std::vector<std::u16string>& extensions,
                                                      std::uint64_t capBytes);
  // What error copies and set-aside inputs of one folder may take together.
  static constexpr std::uint64_t kErrorCopyCapBytes = std::uint64_t{1} << 30;

  // Removes the file at `path` when it is empty, deciding under its
  // exclusive lock with the size of the open file (fstat), so that a writer
  // that holds it, or has just written to it, keeps it. True when removed.
  static bool RemoveIfEmpty(qv::platform::FileSystem& fs, const std::u16string& path);

  // Errors that are the machine's and not the input's: no space, quota, I/O
  // error, file too large, read-only file system, no memory.
  static bool IsMachineFault(int errnoValue);

  const std::u16string& ErrorExtension() const { return errorExtension; }
  std::uint8_t DoneMarker() const { return doneMarker; }
  const qv::platform::Env& Env() const { return env; }
  // The errno behind the last result 8 (0 when the last call had another
  // result), for the caller's log line.
  int LastOutputError() const { return lastOutputError; }
  // True when the last result 4 came from an input that changed while it was
  // read (see above); false after any other call.
  bool InputChangedWhileRead() const { return inputChanged; }
  // True when the last result 7 came from an input too large to be read; it
  // was set aside whole under SetAsidePath() (empty when that failed, and the
  // input was left where it was).
  bool InputTooLarge() const { return inputTooLarge; }
  const std::u16string& SetAsidePath() const { return setAsidePath; }

  // Inputs of this many bytes or more are not read: they are set aside by
  // renaming (an error copy of a sparse file would write all its zeros).
  virtual std::uint64_t MaxInputSize() const { return UINT64_MAX; }

 protected:
  // See Transform. The last call before returning false wins.
  void ReportOutputFault(int errnoValue) { reportedOutputError = errnoValue; }

  std::u16string errorExtension;
  std::uint8_t doneMarker;
  const qv::platform::Env env;

 private:
  int reportedOutputError = 0;
  int lastOutputError = 0;
  bool inputChanged = false;
  bool inputTooLarge = false;
  std::u16string setAsidePath;
};

}  // namespace Quarvelon::Logs
