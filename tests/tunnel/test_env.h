#pragma once
// Small fixtures for the engine's tests: environment variables set for one scope, a temporary
// HOME, and a bounded run of a coroutine on a private io_context.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <asio.hpp>

namespace quorvane::tunnel::testing {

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

// A fresh, empty HOME for one test, removed afterwards.
class TempHome {
 public:
  TempHome() : dir_(makeDir()), env_("HOME", dir_.c_str()) {}
  ~TempHome() { std::filesystem::remove_all(dir_); }
  const std::filesystem::path& path() const { return dir_; }

 private:
  static std::filesystem::path makeDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "qv-home-XXXXXX").string();
    return mkdtemp(templ.data());
  }
  std::filesystem::path dir_;
  ScopedEnv env_;
};

// Runs `task` to completion on a private io_context; fails the test instead of hanging.
template <typename T>
T runAsync(asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    result = std::move(value);
    io.stop();  // helpers such as keep-alive timers may still be pending
  });
  io.run_for(limit);
  if (!result) ADD_FAILURE() << "task did not finish within " << limit.count() << " ms";
  return result ? std::move(*result) : T{};
}

}  // namespace quorvane::tunnel::testing
