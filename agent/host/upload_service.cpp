#include "agent/host/upload_service.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "module/event_data.h"
#include "platform/atomic_file.h"
#include "platform/utf.h"

namespace qvagent {
namespace {

std::string ErrnoText(const std::string& what, int errnum) { return what + ": " + std::strerror(errnum); }

// Closes a descriptor at scope exit.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; the errno of a failed close, else 0.
  int Close() {
    const int rc = close(fd_) == 0 ? 0 : errno;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

UploadService::UploadService(std::string inbox) : QueueService({kSendLogEvent}, 1000), inbox_(std::move(inbox)) {}

bool UploadService::Prepare() {
  std::error_code ec;
  std::filesystem::create_directories(inbox_, ec);
  if (ec || !std::filesystem::is_directory(inbox_)) {
    Complain("cannot use the inbox folder " + inbox_ + (ec ? ": " + ec.message() : ""));
    return false;
  }
  RemoveStaleTemporaries(inbox_);
  Say("delivering uploads to " + inbox_);
  return true;
}

bool UploadService::IsTemporaryName(const std::string& name) {
  // "." + file name + "." + six characters of mkostemp.
  if (name.size() < 9 || name[0] != '.' || name[name.size() - 7] != '.') return false;
  for (std::size_t i = name.size() - 6; i < name.size(); ++i) {
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

void UploadService::RemoveStaleTemporaries(const std::string& inbox) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(inbox, ec)) {
    const std::string name = entry.path().filename().string();
    if (IsTemporaryName(name) && entry.is_regular_file(ec)) std::filesystem::remove(entry.path(), ec);
  }
}

std::string UploadService::Deliver(const std::string& source, const std::string& inbox, const std::string& name) {
  if (!IsPlainName(name)) return "not a plain file name: " + name;
  // Non-blocking, so a FIFO planted under the name cannot hang the service.
  Fd in(open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return ErrnoText("cannot open " + source, errno);
  struct stat st;
  if (fstat(in.get(), &st) != 0) return ErrnoText("cannot stat " + source, errno);
  if (!S_ISREG(st.st_mode)) return source + " is not a regular file";

  std::string temp = inbox + "/." + name + ".XXXXXX";
  Fd out(mkostemp(temp.data(), O_CLOEXEC));
  if (out.get() < 0) return ErrnoText("cannot create a file in " + inbox, errno);
  auto fail = [&temp](const std::string& reason) {
    unlink(temp.c_str());
    return reason;
  };
  fchmod(out.get(), 0644);
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = read(in.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrnoText("cannot read " + source, errno));
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(out.get(), buffer + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(ErrnoText("cannot write " + temp, errno));
      }
      done += w;
    }
  }
  if (fsync(out.get()) != 0) return fail(ErrnoText("cannot sync " + temp, errno));
  if (const int rc = out.Close(); rc != 0) return fail(ErrnoText("cannot close " + temp, rc));
  const std::string target = inbox + "/" + name;
  if (rename(temp.c_str(), target.c_str()) != 0) return fail(ErrnoText("cannot rename to " + target, errno));
  return {};
}

void UploadService::Handle(const EventData& event) {
  const std::string batch = qv::platform::Utf16ToUtf8(event.dataText);
  std::string names;
  for (const Attachment& attachment : event.attachments) {
    const std::string name = qv::platform::Utf16ToUtf8(attachment.fileName);
    const std::string error = Deliver(qv::platform::Utf16ToUtf8(attachment.Path()), inbox_, name);
    if (!error.empty()) {
      Complain("batch " + batch + " not delivered: " + error);
      return;
    }
    names += " " + name;
  }
  if (const int rc = qv::platform::SyncFolder(inbox_); rc != 0) {
    Complain("batch " + batch + " not delivered: " + ErrnoText("cannot sync " + inbox_, rc));
    return;
  }
  EventData received(kReceivedCategory, kReceivedName, event.dataText);
  if (!Post(received)) {
    Complain("batch " + batch + " delivered but the queue refused its confirmation");
    return;
  }
  Say("batch " + batch + " delivered " + std::to_string(event.attachments.size()) + " files:" + names);
}

}  // namespace qvagent
