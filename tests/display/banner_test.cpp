#include "display/banner.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace quorvane::display {
namespace {

constexpr const char* kSupport = "support@quorvane.net";  // 20 bytes

std::string spaces(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

std::string urlLine(int indent, const std::string& url) {
  return spaces(indent) + "  \033[1mquorvane\033[0m   \033[32;1m" + url + "\033[0m  \n";
}
std::string connectLine(int indent, const std::string& addr) {
  return spaces(indent) + "  \033[2mconnect: " + addr + "\033[0m  \n";
}
std::string localLine(int indent, int port) {
  return spaces(indent) + "  \033[2mlocalhost:" + std::to_string(port) +
         "     ctrl+c to stop\033[0m  \n";
}
std::string supportLine(int indent, const std::string& email) {
  return spaces(indent) + "\033[2m  support: " + email + "  \033[0m\n";
}

std::string printed(const std::string& url, int port, const std::string& protocol) {
  std::ostringstream out;
  PrintTunnelInfo(url, port, kSupport, protocol, out);
  return out.str();
}

// Without a QR code the whole output is text, and the banner centres on its own width.
TEST(PrintTunnelInfo, RawKindsPrintConnectLineCentredOnBannerWidth) {
  struct Case {
    std::string url, protocol, addr;
    int port, urlIndent, connectIndent, localIndent, supportIndent;
  };
  const Case cases[] = {
      // 34-byte URL: width max(49, 41) = 49.
      {"tcp://mydb-a1b2.quorvane.net:43210", "tcp", "mydb-a1b2.quorvane.net:43210", 2222, 0, 4,
       6, 8},
      // 33-byte URL: width 48; odd remainders go to the right.
      {"tls://mydb-a1b2.quorvane.net:8443", "tls", "mydb-a1b2.quorvane.net:8443", 5432, 0, 4, 5,
       7},
      // Both prefixes go; the URL line still decides the width (27 + 15 = 42).
      {"tcp://tls://db.example:7000", "tcp", "db.example:7000", 80, 0, 7, 3, 4},
      // Neither prefix: the address is the URL itself.
      {"db.example:7000", "tls", "db.example:7000", 80, 0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string want = "\nForwarding:  " + c.url + " → localhost:" + std::to_string(c.port) +
                       "\n\n" + "\n" + urlLine(c.urlIndent, c.url) + "\n" +
                       connectLine(c.connectIndent, c.addr) + localLine(c.localIndent, c.port) +
                       supportLine(c.supportIndent, kSupport) + "\n";
    EXPECT_EQ(printed(c.url, c.port, c.protocol), want);
  }
}

TEST(PrintBanner, CentresOnGivenWidthAndNeverIndentsNegatively) {
  std::ostringstream out;
  // Width 50; visible lengths 28, 20, 35, 13: indents 11, 15, 7 (odd), 18 (odd). The empty
  // support address still gets its line.
  printBanner("tls://ab.io:1", 80, "", "tls", 50, out);
  EXPECT_EQ(out.str(), "\n" + urlLine(11, "tls://ab.io:1") + "\n" + connectLine(15, "ab.io:1") +
                           localLine(7, 80) + supportLine(18, "") + "\n");

  std::ostringstream narrow;
  printBanner("https://example.com", 3000, kSupport, "http", 10, narrow);
  EXPECT_EQ(narrow.str(), "\n" + urlLine(0, "https://example.com") + "\n" + localLine(0, 3000) +
                              supportLine(0, kSupport) + "\n");
}

// Splits the output of a web tunnel into the forwarding text, the QR rows and the banner.
struct WebOutput {
  std::string head;
  int qrRows = 0;
  std::string banner;
};
WebOutput splitWebOutput(const std::string& text) {
  WebOutput out;
  std::istringstream lines(text);
  std::string line;
  bool afterQR = false;
  while (std::getline(lines, line)) {
    line += '\n';
    if (line.starts_with("\033[47m")) {
      ++out.qrRows;
      afterQR = true;
    } else {
      (afterQR ? out.banner : out.head) += line;
    }
  }
  return out;
}

TEST(PrintTunnelInfo, WebKindCentresBannerOnQRCodeWithoutConnectLine) {
  struct Case {
    std::string url;
    int qrRows, urlIndent, localIndent, supportIndent;
  };
  const Case cases[] = {
      // 30 bytes: version 2, 25 modules, width 54.
      {"https://myapp-x1y.quorvane.net", 27, 4, 8, 10},
      // 50 bytes: version 3, width 62; the URL line would need -1 spaces and gets none.
      {"https://a-very-long-subdomain-name-xx.quorvane.net", 31, 0, 12, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    WebOutput out = splitWebOutput(printed(c.url, 3000, "http"));
    EXPECT_EQ(out.head, "\nForwarding:  " + c.url + " → localhost:3000\n\n");
    EXPECT_EQ(out.qrRows, c.qrRows);
    EXPECT_EQ(out.banner, "\n" + urlLine(c.urlIndent, c.url) + "\n" + localLine(c.localIndent, 3000) +
                              supportLine(c.supportIndent, kSupport) + "\n");
  }
}

TEST(PrintTunnelInfo, OnlyExactWebKindsGetQRCode) {
  const std::string url = "https://a.io";
  for (const char* protocol : {"http", "https"}) {
    SCOPED_TRACE(protocol);
    EXPECT_GT(splitWebOutput(printed(url, 1, protocol)).qrRows, 0);
  }
  for (const char* protocol : {"HTTP", "Https", "tcp", "tls", ""}) {
    SCOPED_TRACE(protocol);
    std::string text = printed(url, 1, protocol);
    EXPECT_EQ(splitWebOutput(text).qrRows, 0);
    EXPECT_NE(text.find("connect: https://a.io"), std::string::npos);
  }
}

TEST(PrintTunnelInfo, URLTooLongForQRCodeGetsNoticeAndBannerOnItsOwnWidth) {
  const std::string url = "https://x.io/" + std::string(2941, 'a');  // 2954 bytes
  std::ostringstream qr;
  EXPECT_EQ(printQR(url, qr), 0);
  EXPECT_EQ(qr.str(), "(The public URL is too long to show as a QR code.)\n");

  WebOutput out = splitWebOutput(printed(url, 3000, "http"));
  EXPECT_EQ(out.qrRows, 0);
  // Width 2954 + 15: the local line sits (2969 - 37) / 2 = 1466 columns in.
  EXPECT_NE(out.head.find("\n" + localLine(1466, 3000)), std::string::npos);
}

}  // namespace
}  // namespace quorvane::display
