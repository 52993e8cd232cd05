#include "display/banner.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace quorvane::display {
namespace {

// Tunnel kinds whose public URL a phone can open.
constexpr std::array<std::string_view, 2> kQREnabledProtocols = {"http", "https"};

// Lengths are bytes: the centring counts what the terminal shows for ASCII URLs, and stays
// predictable for anything else.
int length(std::string_view s) { return static_cast<int>(s.size()); }

// Spaces that centre a line of `visible` columns on `width`; a line wider than that starts at
// column 0 and an odd remainder goes to the right.
std::string indent(int width, int visible) {
  return std::string(static_cast<std::size_t>(std::max(0, (width - visible) / 2)), ' ');
}

std::string_view stripPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

}  // namespace

void PrintTunnelInfo(const std::string& publicURL, int localPort, const std::string& supportEmail,
                     const std::string& protocol, std::ostream& out) {
  out << "\nForwarding:  " << publicURL << " → localhost:" << localPort << "\n\n";
  int width = bannerWidth(publicURL);
  if (ShouldShowQR(protocol)) {
    if (int qrWidth = printQR(publicURL, out); qrWidth > 0) width = qrWidth;
  }
  printBanner(publicURL, localPort, supportEmail, protocol, width, out);
}

bool ShouldShowQR(const std::string& protocol) {
  return std::find(kQREnabledProtocols.begin(), kQREnabledProtocols.end(), protocol) !=
         kQREnabledProtocols.end();
}

int bannerWidth(const std::string& publicURL) {
  return std::max(length(publicURL) + 15, length(connectAddr(publicURL)) + 13);
}

std::string connectAddr(const std::string& publicURL) {
  return std::string(stripPrefix(stripPrefix(publicURL, "tcp://"), "tls://"));
}

void printBanner(const std::string& publicURL, int localPort, const std::string& supportEmail,
                 const std::string& protocol, int width, std::ostream& out) {
  out << "\n";
  out << indent(width, length(publicURL) + 15) << "  \033[1mquorvane\033[0m   \033[32;1m"
      << publicURL << "\033[0m  \n";
  out << "\n";
  if (!ShouldShowQR(protocol)) {
    std::string addr = connectAddr(publicURL);
    out << indent(width, length(addr) + 13) << "  \033[2mconnect: " << addr << "\033[0m  \n";
  }
  std::string local = "localhost:" + std::to_string(localPort);
  out << indent(width, length(local) + 23) << "  \033[2m" << local
      << "     ctrl+c to stop\033[0m  \n";
  std::string support = "  support: " + supportEmail + "  ";
  out << indent(width, length(support)) << "\033[2m" << support << "\033[0m\n";
  out << "\n";
  out.flush();
}

}  // namespace quorvane::display
