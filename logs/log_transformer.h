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
//   never renamed, deleted or entered.
// - After a pass that renamed or deleted something in a folder, the folder is
//   fsynced.
#include <cstdint>
#include <string>
#include <vector>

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

// Changes a path string in place (the name step of RenameMatching).
using NameStep = void (*)(std::u16string& path);

// Inserts "_" and the current file time as 16 lower-case hexadecimal digits
// (high 32 bits first) before the first "." of the file name of `path` (a
// path without its extension), or appends it when the file name has no dot
// or the path has no separator. "dir/app.audit" -> "dir/app_<T>.audit".
// The time comes from the platform clock (tests fix it).
void MakeUniqueName(std::u16string& path);

// Renames every regular file of `directory` whose name ends with exactly
// `fromExtension` (case-sensitive; the listing itself ignores case) to the
// name without it, passed through `step` when given, plus `toExtension`; it
// enters subdirectories whose names match the listing pattern
// ("*" + fromExtension). An existing file of the new name is replaced,
// except for the raw step (`step` given), where a file of the new name is
// never overwritten and the entry waits for the next pass.
// `stageInputExtension`, when not null, says the entries are temporary
// outputs of the stage whose input is the same stem plus this extension, and
// applies the crash-recovery rule of the contract above. Locked entries and
// entries whose input is locked are skipped. Returns true when at least one
// file got its new name.
bool RenameMatching(const std::u16string& directory, const std::u16string& fromExtension,
                    const std::u16string& toExtension, NameStep step = nullptr,
                    const char16_t* stageInputExtension = nullptr);

// One pass of renames over a list of folders. Each operation visits every
// folder in order and answers whether at least one file got its new name.
class LogTransformer {
 public:
  explicit LogTransformer(std::vector<std::u16string> directories);

  // ".raw" -> "_T.rl" through MakeUniqueName.
  bool RenameRawFiles();
  // ".pfl.tmp" -> ".pfl" (input ".rl").
  bool RenameProcessFiltered();
  // ".cl.tmp" -> ".cl" (input ".pfl").
  bool RenameCompressed();

  const std::vector<std::u16string>& Directories() const { return directories; }

 private:
  std::vector<std::u16string> directories;
};

}  // namespace Quarvelon::Logs
