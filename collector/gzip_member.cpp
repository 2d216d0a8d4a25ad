#include "collector/gzip_member.h"

#include <libdeflate.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <vector>

namespace qv::collector {
namespace {

// Inflates `data` as one gzip member, handing each produced block to `sink`
// (which returns false to stop). Empty string on success, else the reason.
template <typename Sink>
std::string InflateMember(std::span<const std::uint8_t> data, Sink&& sink) {
  if (data.size() < 2 || data[0] != 0x1f || data[1] != 0x8b) return "not gzip (bad magic)";
  if (data.size() < 18) return "truncated gzip member";
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  // 16 + 15: a gzip wrapper only (no zlib, no auto-detection); zlib itself
  // checks the CRC-32 and ISIZE of the trailer.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return "inflate init failed";
  std::uint8_t buffer[64 * 1024];
  std::size_t offset = 0;
  std::string reason;
  int rc = Z_OK;
  while (true) {
    if (zs.avail_in == 0 && offset < data.size()) {
      const std::size_t take = std::min<std::size_t>(data.size() - offset, 1u << 30);
      zs.next_in = const_cast<Bytef*>(data.data() + offset);
      zs.avail_in = static_cast<uInt>(take);
      offset += take;
    }
    zs.next_out = buffer;
    zs.avail_out = sizeof buffer;
    rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t produced = sizeof buffer - zs.avail_out;
    if (produced > 0 && !sink(buffer, produced)) {
      reason = "decompressed size over the limit";
      break;
    }
    if (rc == Z_STREAM_END) {
      if (zs.avail_in != 0 || offset < data.size()) reason = "trailing data after the gzip member";
      break;
    }
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && offset >= data.size() && produced == 0)) {
      reason = "truncated gzip member";
      break;
    }
    if (rc != Z_OK) {
      const char* msg = zs.msg != nullptr ? zs.msg : "";
      if (std::strcmp(msg, "incorrect data check") == 0) {
        reason = "wrong CRC";
      } else if (std::strcmp(msg, "incorrect length check") == 0) {
        reason = "wrong length (ISIZE)";
      } else if (std::strcmp(msg, "incorrect header check") == 0 || std::strcmp(msg, "unknown compression method") == 0) {
        reason = "not gzip (bad header)";
      } else {
        reason = std::string("bad gzip data (") + (msg[0] != 0 ? msg : "inflate error") + ")";
      }
      break;
    }
  }
  inflateEnd(&zs);
  return reason;
}

}  // namespace

// The fast path of the check: libdeflate inflates a whole buffer at a time,
// checking the CRC-32 and ISIZE, about twice as fast as zlib. True when the
// member is whole and good; false when it is not, or too large for this path
// (the zlib path then decides, and names the fault).
bool WholeMemberFast(std::span<const std::uint8_t> data) {
  constexpr std::size_t kMaxFast = std::size_t(64) << 20;
  if (data.size() < 18 || data[0] != 0x1f || data[1] != 0x8b) return false;
  const std::uint8_t* t = data.data() + data.size() - 4;
  const std::size_t isize = std::size_t(t[0]) | std::size_t(t[1]) << 8 | std::size_t(t[2]) << 16 | std::size_t(t[3]) << 24;
  if (isize > kMaxFast) return false;
  struct Free {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
  };
  thread_local std::unique_ptr<libdeflate_decompressor, Free> decompressor(libdeflate_alloc_decompressor());
  thread_local std::vector<std::uint8_t> out;
  if (!decompressor) return false;
  if (out.size() < isize + 1) out.resize(isize + 1);
  std::size_t in = 0, produced = 0;
  const libdeflate_result r = libdeflate_gzip_decompress_ex(decompressor.get(), data.data(), data.size(), out.data(),
                                                            isize + 1, &in, &produced);
  if (out.size() > (std::size_t(1) << 20)) std::vector<std::uint8_t>().swap(out);  // keep no large buffer
  return r == LIBDEFLATE_SUCCESS && in == data.size() && produced == isize;
}

std::string CheckGzipMember(std::span<const std::uint8_t> data) {
  if (WholeMemberFast(data)) return {};
  return InflateMember(data, [](const std::uint8_t*, std::size_t) { return true; });
}

bool GunzipMember(std::span<const std::uint8_t> data, std::string& out, std::string& reason,
                  std::size_t maxOutput) {
  out.clear();
  reason = InflateMember(data, [&](const std::uint8_t* p, std::size_t n) {
    if (out.size() + n > maxOutput) return false;
    out.append(reinterpret_cast<const char*>(p), n);
    return true;
  });
  return reason.empty();
}

}  // namespace qv::collector
