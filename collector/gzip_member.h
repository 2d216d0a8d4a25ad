#pragma once
// The check a collector makes on every body before it is published: the
// bytes are exactly one whole gzip member (magic, header, deflate data, then
// a CRC-32 and an ISIZE that match the data), with nothing after it.
#include <cstdint>
#include <span>
#include <string>

namespace qv::collector {

// Empty when `data` is one whole gzip member; otherwise the reason, one
// short line ("not gzip (bad magic)", "truncated gzip member", "wrong CRC",
// "wrong length (ISIZE)", "trailing data after the gzip member", ...).
std::string CheckGzipMember(std::span<const std::uint8_t> data);

// Decompresses one whole gzip member (the same checks) into `out`. False
// with `reason` set when the member is bad or inflates to more than
// `maxOutput` bytes.
bool GunzipMember(std::span<const std::uint8_t> data, std::string& out, std::string& reason,
                  std::size_t maxOutput = std::size_t(1) << 31);

}  // namespace qv::collector
