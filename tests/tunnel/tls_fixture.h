#pragma once
// A certificate from the test CA for the server name that a dial to 127.0.0.1 derives with the
// base domain "tunnel.test".
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/https_test_server.h"

namespace quorvane::tunnel::testing {

inline constexpr const char* kTestBaseDomain = "tunnel.test";

struct CertFiles {
  std::string cert, key;
};

inline const CertFiles& derivedNameCert() {
  static const CertFiles files = [] {
    std::string d = std::filesystem::path(quorvane::testing::testCAFile()).parent_path().string();
    std::string script =
        "cd " + d +
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout derived.key -out derived.csr -subj /CN=127-0-0-1.tunnel.test 2>/dev/null"
        " && printf 'subjectAltName=DNS:127-0-0-1.tunnel.test\\n' > derived.ext"
        " && openssl x509 -req -in derived.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out derived.pem -days 2 -extfile derived.ext 2>/dev/null";
    EXPECT_EQ(std::system(script.c_str()), 0);
    return CertFiles{d + "/derived.pem", d + "/derived.key"};
  }();
  return files;
}

}  // namespace quorvane::tunnel::testing
