#pragma once
// Names of the log folder and the rename step that moves finished files to
// their final names.
//
// Life of one name (T = 16 hexadecimal digits of the file time):
//   events.raw -> events_T.rl -> events_T.pfl.tmp -> events_T.pfl
//              -> events_T.cl.tmp -> events_T.cl
// Each stage writes under a temporary name; only the rename step gives a
// finished file its final name, which is what the next stage lists.
//
// Contract with the writers of the folder (other components of the machine
// may write it, so nothing here trusts a name):
// - A producer writes a raw log under another name and renames it to ".raw"
//   when it is complete, or holds an exclusive flock on the ".raw" file from
//   before its first byte until it closes it. A ".raw" file that someone holds
//   locked is never renamed.
// - A stage holds the flock on its input and on its temporary output for the
//   whole life of the output (see logs/file_transformation.h). A temporary
//   output is renamed only when its input is gone or carries the done marker
//   (the output was fsynced before the input was marked); when the input is
//   still there unmarked and unlocked a crash cut the stage short, and the
//   temporary output is deleted so that the input is transformed again.
// - Symbolic links and anything that is not a regular file with one link are
//   never renamed or deleted. Sub-folders are never entered: the stages list
//   only the log folder itself, so a file renamed inside a sub-folder would
//   be stranded there.
// - An empty ".raw" is left alone while it is empty: a producer that writes
//   in place creates the file before it takes its lock, and a rename at that
//   moment would hand the stages an empty log and the producer a vanished
//   file.
// - After a pass that renamed or deleted something in a folder, the folder is
//   fsynced.
//
// Name budget (file names are at most kMaxNameBytes = 255 UTF-8 bytes). A
// ".rl" name N is the stem of every later name of its chain:
//   N - ".rl" + ".pfl.tmp"          N + 5   (".cl.tmp" + 4, ".pfl" + 1)
//   N + "." + ext, N + ".held"      N + 1 + E, N + 5   (error copy, set aside)
//   N - ".rl" + ".pfl." + ext       N + 2 + E           (".pfl.held": N + 6)
// where E is the UTF-8 length of the policy's error extension, counted as at
// least kReservedErrorExtensionBytes (16) and at most
// kMaxReservedErrorExtensionBytes (64). So N <= 255 - max(6, 2 + E), 237
// bytes with the default room: a raw name of L bytes becomes a ".rl" name of
// L + 16 bytes (time suffix 17, ".rl" for ".raw"), so raw names up to 221
// bytes keep their whole name. A longer one is cut at the end of its stem,
// at a UTF-8 character boundary, before the time suffix is inserted; the
// suffix keeps it unique, and as the rename never replaces a file a
// collision only waits for the next pass (new time). Room for an error
// extension is capped at 64 bytes: with a longer one, the error copy of a
// long name cannot be created and the failed input stays where it is.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/env.h"
#include "xpf/machine_env.h"

namespace Quarvelon::Logs {

inline constexpr char16_t kRawExtension[] = u".raw";
inline constexpr char16_t kRlExtension[] = u".rl";
inline constexpr char16_t kPflTmpExtension[] = u".pfl.tmp";
inline constexpr char16_t kPflExtension[] = u".pfl";
inline constexpr char16_t kClTmpExtension[] = u".cl.tmp";
inline constexpr char16_t kClExtension[] = u".cl";
// Separator of this machine's paths.
inline constexpr char16_t kPathSeparator = u'/';
// The done marker the working threads give their stages.
inline constexpr std::uint8_t kDoneMarker = 0;

// See "Name budget" above.
inline constexpr std::size_t kMaxNameBytes = 255;
inline constexpr std::size_t kUniqueSuffixLength = 17;  // "_" and 16 digits
inline constexpr std::size_t kReservedErrorExtensionBytes = 16;
inline constexpr std::size_t kMaxReservedErrorExtensionBytes = 64;

// The longest ".rl" name (UTF-8 bytes) that leaves room for every later name
// of its chain with this error extension (without its dot; may be empty).
std::size_t MaxRlNameBytes(const std::u16string& errorExtension);

// Inserts "_" and the current file time as 16 lower-case hexadecimal digits
// (high 32 bits first) before the first "." of the file name of `path` (a
// path without its extension), or appends it when the file name has no dot
// or the path has no separator. "dir/app.audit" -> "dir/app_<T>.audit".
// The time is `clock`'s wall time (the environment's; tests fix it).
void MakeUniqueName(std::u16string& path, qv::platform::Clock& clock);

// What the rename step has to say about an entry it did not simply rename.
struct RenameNotice {
  enum class Kind {
    kEmptyRawLeft,   // a ".raw" is empty: left for its producer, not renamed
    kNameShortened,  // a ".raw" name too long for the suffixes: renamed to a shortened name
    kNameNotUtf8,    // a ".raw" name that is not UTF-8: renamed to its escaped form (see RenameRawFiles);
                     // `path` shows each byte that is not UTF-8 as \xNN, `newPath` is empty when the
                     // rename failed
  };
  Kind kind;
  std::u16string path;     // the entry
  std::u16string newPath;  // kNameShortened: the name it got; empty otherwise
};
// Called on the renaming thread, once per entry and pass.
using RenameNoticeSink = std::function<void(const RenameNotice&)>;

// One pass of renames over a list of folders. Each operation visits every
// folder in order (never its sub-folders) and answers whether at least one
// file got its new name. Only regular files with one link whose name ends
// with exactly the source extension (case-sensitive; the listing itself
// ignores case) are renamed, each under its own exclusive lock: locked
// entries are skipped until the next pass.
class LogTransformer {
 public:
  // `errorExtension`: the policy's (without its dot), for the name budget.
  // `notices`: optional; see RenameNotice. Every file operation goes through
  // `env`'s file system.
  explicit LogTransformer(std::vector<std::u16string> directories, std::u16string errorExtension = {},
                          RenameNoticeSink notices = {}, const qv::platform::Env& env = qv::MachineEnv());

  // ".raw" -> "_T.rl" through MakeUniqueName, shortened to the name budget.
  // A ".raw" whose name is not UTF-8 (which no wide path can name) is first
  // renamed in its folder to the same name with each byte that is not part
  // of a UTF-8 character written as "%XX" (upper-case hex), cut to the name
  // budget, never replacing a file; the pass then takes it like any other.
  // Never replaces an existing file (the entry waits for the next pass) and
  // leaves an empty ".raw" alone.
  bool RenameRawFiles();
  // ".pfl.tmp" -> ".pfl" (input ".rl"). ".cl.tmp" -> ".cl" (input ".pfl").
  // A temporary output is renamed (replacing an older file of the final name
  // that nobody holds) only when its input is gone or marked; when the input
  // is there unmarked and unlocked, the output is deleted so that the input
  // is transformed again (see the contract above).
  bool RenameProcessFiltered();
  bool RenameCompressed();

  const std::vector<std::u16string>& Directories() const { return directories; }

 private:
  std::vector<std::u16string> directories;
  std::size_t maxRlNameBytes;
  RenameNoticeSink notices;
  qv::platform::Env env;
};

}  // namespace Quarvelon::Logs
