#pragma once
// Whole-file reads and atomic replacement of small state files (the registry
// store, the upload ledger, the status document). Results are 0 or an errno
// value.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace qv::platform {

// Replaces `path` with `bytes`: a temporary file in the same folder (created
// O_EXCL | O_NOFOLLOW with `mode`), all bytes written, fsync, rename over
// `path`, fsync of the folder. On any failure before the rename the old file
// stays whole and the temporary is removed. A failure to sync the folder after
// the rename is reported; the new file is then already in place.
int WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t mode = 0644);

// Reads the whole of a regular file into `*bytes`. ENOENT when missing, EFBIG
// when it holds more than `maxBytes`, EINVAL when it is not a regular file
// (a FIFO or a device is never opened for a blocking read), ELOOP for a
// symbolic link.
int ReadWholeFile(const std::string& path, std::string* bytes, size_t maxBytes);

// Removes from `folder` the temporaries of WriteFileAtomically
// (".NAME.tmp.<pid>.<16 hex digits>", regular files only) that a writer
// killed before its rename left behind: those of processes that no longer
// run, and any older than an hour (a pid may have been reused). Returns how
// many were removed.
int RemoveStaleTemporaries(const std::string& folder);

// fsync of a folder (after a rename or a create in it).
int SyncFolder(const std::string& folder);

// The steps of WriteFileAtomically, for fault injection.
enum class AtomicWriteStep { kCreate, kWrite, kSync, kRename, kSyncFolder };
// Called before each step; a non-zero result fails the step with that errno.
// An empty function restores normal operation. Process-wide; for tests.
using AtomicWriteFault = std::function<int(AtomicWriteStep)>;
void SetAtomicWriteFaultForTesting(AtomicWriteFault fault);

}  // namespace qv::platform
