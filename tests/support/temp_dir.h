// TempDir: a fresh directory under the system's temporary directory (or a given one) for one
// test, removed with everything in it. Used from one thread.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace qv::testsupport {

// A fresh directory, removed with everything in it.
class TempDir {
 public:
  TempDir() : TempDir(std::filesystem::temp_directory_path().string()) {}
  // Under `base` instead, for what the system's temporary directory cannot hold (a root file
  // system needs device nodes, which a tmpfs mounted nodev refuses).
  explicit TempDir(const std::string& base) {
    std::string tmpl = (std::filesystem::path(base) / "qv-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace qv::testsupport
