#pragma once
// What qvlog's readers say when their input is not what they read: a short,
// plain description of what the first bytes of a file look like.
#include <memory>
#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace qvlog {

// Opens a file the user named, for reading, through the environment's file
// system. The name may be a symbolic link: it is resolved first, since the
// file system's open never follows one. 0 or an errno value (EINVAL: not a
// regular file).
int OpenInput(const std::string& path, std::unique_ptr<qv::platform::File>* file);

// E.g. `an empty file`, `8-bit text "root:x:0:0:root:/root"`,
// `UTF-16LE text "<html>..."`, `bytes 7f 45 4c 46 02 01 01 00` (at most
// the first 24 characters or 8 bytes of `head`).
std::string DescribeHead(std::string_view head);

// The head of a processed log: the UTF-16LE byte-order mark, optional
// white space, then the root element "<logs" followed by white space, '>'
// or '/'. kUndecided while `head` is too short to tell.
enum class HeadVerdict { kProcessedLog, kNotProcessedLog, kUndecided };
HeadVerdict CheckProcessedLogHead(std::string_view head);

}  // namespace qvlog
