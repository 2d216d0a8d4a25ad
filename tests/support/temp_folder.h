#pragma once
// A fresh folder for one test (or one fixture), removed with everything in
// it when the object goes. Set QV_KEEP_TEMP to keep it for a post-mortem:
// the folder's path is then printed on stderr.
#include <filesystem>
#include <string>
#include <string_view>

namespace qvtest {

class TempFolder {
 public:
  // Made unique under $TMPDIR (or /tmp) as "<prefix>.XXXXXX"; without a
  // prefix, "qv-<suite>.<test>" of the running test (or "qv-test"), so a
  // kept folder tells which test left it. Throws std::system_error when the
  // folder cannot be made.
  explicit TempFolder(std::string_view prefix = {});
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // The folder, absolute, without a trailing separator.
  const std::string& path() const { return path_; }
  std::filesystem::path fspath() const { return path_; }
  // `name` (which may hold separators) inside the folder; nothing is made.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Makes the folder `name` inside this one (with any missing parents; an
  // existing one is fine) and returns its path. Throws when it cannot.
  std::string Sub(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace qvtest
