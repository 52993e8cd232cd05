#pragma once
// A temporary HOME per test and file helpers for the accounts tests.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "support/https_test_server.h"

namespace quorvane::auth::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1); else unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh, empty HOME for one test, removed afterwards; the real one is never touched.
class TempHome {
 public:
  TempHome() : dir_(makeDir()), env_("HOME", dir_.c_str()) {}
  ~TempHome() { std::filesystem::remove_all(dir_); }
  std::filesystem::path configDir() const { return dir_ / ".quorvane"; }
  std::filesystem::path configFile() const { return configDir() / "config.json"; }

 private:
  static std::filesystem::path makeDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "qv-auth-home-XXXXXX").string();
    return mkdtemp(templ.data());
  }
  std::filesystem::path dir_;
  ScopedEnv env_;
};

inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void writeText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline int modeOf(const std::filesystem::path& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

inline quorvane::testing::TestReply replyWith(int status, std::string body) {
  quorvane::testing::TestReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

}  // namespace quorvane::auth::testing
