#include "collector/gzip_member.h"

#include <isa-l/crc.h>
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

// The fast path of the check, the collector's largest cost per file: the
// deflate data is inflated by libdeflate in one call into a reused buffer,
// and the CRC-32 of the result is taken by ISA-L (carry-less multiply over
// wide vectors, several times libdeflate's own). True when the member is
// whole and good: header, deflate data ending exactly at the trailer, CRC-32
// and ISIZE. False when it is not, or when this path does not decide (a
// header CRC, reserved flags, an output over the cap): the zlib path then
// decides, and names the fault.
bool WholeMemberFast(std::span<const std::uint8_t> data) {
  constexpr std::size_t kMaxFast = std::size_t(64) << 20;
  constexpr std::size_t kTrailer = 8;
  const std::size_t size = data.size();
  if (size < 18 || data[0] != 0x1f || data[1] != 0x8b || data[2] != 8) return false;
  const std::uint8_t flags = data[3];
  if ((flags & 0xe2) != 0) return false;  // reserved bits, or FHCRC
  const std::size_t end = size - kTrailer;
  std::size_t pos = 10;
  if ((flags & 0x04) != 0) {  // FEXTRA
    if (pos + 2 > end) return false;
    pos += 2 + (std::size_t(data[pos]) | std::size_t(data[pos + 1]) << 8);
    if (pos > end) return false;
  }
  for (const std::uint8_t zeroEnded : {std::uint8_t(0x08), std::uint8_t(0x10)}) {  // FNAME, FCOMMENT
    if ((flags & zeroEnded) == 0) continue;
    const void* zero = std::memchr(data.data() + pos, 0, end - pos);
    if (zero == nullptr) return false;
    pos = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - data.data()) + 1;
  }
  const std::uint8_t* t = data.data() + end;
  const std::uint32_t crc = std::uint32_t(t[0]) | std::uint32_t(t[1]) << 8 | std::uint32_t(t[2]) << 16 |
                            std::uint32_t(t[3]) << 24;
  const std::size_t isize = std::size_t(t[4]) | std::size_t(t[5]) << 8 | std::size_t(t[6]) << 16 |
                            std::size_t(t[7]) << 24;
  if (isize > kMaxFast) return false;
  struct Free {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
  };
  thread_local std::unique_ptr<libdeflate_decompressor, Free> decompressor(libdeflate_alloc_decompressor());
  thread_local std::vector<std::uint8_t> out;
  if (!decompressor) return false;
  if (out.size() < isize + 1) out.resize(isize + 1);
  std::size_t in = 0, produced = 0;
  // One byte of room past ISIZE: a stream that inflates to more fails.
  const libdeflate_result r = libdeflate_deflate_decompress_ex(decompressor.get(), data.data() + pos, end - pos,
                                                               out.data(), isize + 1, &in, &produced);
  const bool good = r == LIBDEFLATE_SUCCESS && in == end - pos && produced == isize &&
                    crc32_gzip_refl(0, out.data(), isize) == crc;
  if (out.size() > (std::size_t(1) << 20)) std::vector<std::uint8_t>().swap(out);  // keep no large buffer
  return good;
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
