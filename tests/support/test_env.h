#pragma once
// Environment fixtures: a variable set for one scope, and a temporary HOME so that tests never
// touch the real ~/.quorvane.
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

namespace quorvane::testing {

class ScopedEnv {
 public:
  // A null `value` unsets the variable for the scope.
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

// A fresh, empty HOME for one test, removed afterwards.
class TempHome {
 public:
  TempHome() : dir_(makeDir()), env_("HOME", dir_.c_str()) {}
  ~TempHome() { std::filesystem::remove_all(dir_); }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return dir_; }
  std::filesystem::path configDir() const { return dir_ / ".quorvane"; }
  std::filesystem::path configFile() const { return configDir() / "config.json"; }

 private:
  static std::filesystem::path makeDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "qv-home-XXXXXX").string();
    return mkdtemp(templ.data());
  }
  std::filesystem::path dir_;
  ScopedEnv env_;
};

}  // namespace quorvane::testing
