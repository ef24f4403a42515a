#pragma once
// A temporary directory for one test, made and removed by its owner.
#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace rgtest {

// A fresh directory under /tmp, removed with all it holds (even where a test took away the
// write permission) when it goes out of scope.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/rg-test-XXXXXX";
    if (mkdtemp(tmpl)) path = tmpl;
  }
  ~TempDir() {
    if (path.empty()) return;
    std::error_code ec;
    namespace fs = std::filesystem;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

}  // namespace rgtest
