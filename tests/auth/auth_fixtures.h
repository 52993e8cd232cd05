/*
 * Small file and reply helpers for the auth tests. They read and write whole files in binary mode,
 * report a path's permission bits, and build a test reply from a status and body. The temporary
 * HOME and environment guard from the shared test support are re-exported beside them.
 */
#pragma once
// File helpers and replies for the accounts tests, beside the shared temporary HOME.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "support/https_test_server.h"
#include "support/test_env.h"

namespace quorvane::auth::testing {

using quorvane::testing::ScopedEnv;
using quorvane::testing::TempHome;

inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void writeText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  // Missing parent directories are created first. The stream is a temporary, so the file is closed
  // at the end of this statement.
  std::ofstream(path, std::ios::binary) << text;
}

inline int modeOf(const std::filesystem::path& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  // Masking with 0777 keeps only the permission bits and drops the file type, so a directory with
  // rwx------ compares equal to 0700.
  return st.st_mode & 0777;
}

inline quorvane::testing::TestReply replyWith(int status, std::string body) {
  quorvane::testing::TestReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

}  // namespace quorvane::auth::testing
