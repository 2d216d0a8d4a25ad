#pragma once
// Whole-file reads of small state files (the registry store, the upload
// ledger, the status document, the kept policy) and the clean-up of the
// temporaries that ReplaceFileAtomically (platform/file_system.h) leaves when
// its writer is killed. Results are 0 or an errno value.

#include <cstddef>
#include <string>

namespace qv::platform {

class FileSystem;

// Reads the whole of a regular file into `*bytes`. ENOENT when missing, EFBIG
// when it holds more than `maxBytes`, EINVAL when it is not a regular file
// (a FIFO or a device is never opened for a blocking read), ELOOP for a
// symbolic link.
int ReadWholeFile(FileSystem& fs, const std::string& path, std::string* bytes, size_t maxBytes);

// Removes from `folder` the temporaries of ReplaceFileAtomically
// (".NAME.tmp.<pid>.<16 hex digits>", regular files only) that a writer
// killed before its rename left behind: those of processes that no longer
// run, and any older than an hour (a pid may have been reused). Returns how
// many were removed.
int RemoveStaleTemporaries(FileSystem& fs, const std::string& folder);

}  // namespace qv::platform
