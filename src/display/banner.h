#pragma once
// The connection banner: the forwarding line, for web tunnels a QR code of the public URL, and
// the centred lines with the public URL, the local address and the support address. Printed once
// per run from the thread that made the first connection; write errors are ignored.
#include <iostream>
#include <string>

namespace quorvane::display {

// Prints the forwarding line, the QR code when the protocol gets one, and the banner.
void PrintTunnelInfo(const std::string& publicURL, int localPort, const std::string& supportEmail,
                     const std::string& protocol, std::ostream& out = std::cout);

// Whether the tunnel kind gets a QR code ("http", "https"; exact, case-sensitive).
bool ShouldShowQR(const std::string& protocol);

// Draws the QR code of the URL and returns its width in columns. A URL too long for any QR code
// gets a one-line notice instead, and the result is 0.
int printQR(const std::string& publicURL, std::ostream& out = std::cout);

// The banner's own width: its widest possible line without a QR code.
int bannerWidth(const std::string& publicURL);

// The URL without a leading "tcp://", then without a leading "tls://".
std::string connectAddr(const std::string& publicURL);

// The banner lines, centred on `width`.
void printBanner(const std::string& publicURL, int localPort, const std::string& supportEmail,
                 const std::string& protocol, int width, std::ostream& out = std::cout);

}  // namespace quorvane::display
