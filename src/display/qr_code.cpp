#include <qrcodegen/qrcodegen.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "display/banner.h"

namespace quorvane::display {
namespace {

using qrcodegen::QrCode;
using qrcodegen::QrSegment;

constexpr std::string_view kDark = "\033[40m  \033[0m";
constexpr std::string_view kLight = "\033[47m  \033[0m";

// One segment in the most compact mode that takes the whole text. The library's own checks read
// C strings, so a text with a NUL byte goes straight to byte mode.
QrSegment compactSegment(const std::string& text) {
  bool cString = text.find('\0') == std::string::npos;
  if (cString && QrSegment::isNumeric(text.c_str())) return QrSegment::makeNumeric(text.c_str());
  if (cString && QrSegment::isAlphanumeric(text.c_str())) {
    return QrSegment::makeAlphanumeric(text.c_str());
  }
  return QrSegment::makeBytes(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Level L, the smallest version, always mask 0 and no level boost: the smallest picture that
// holds the URL. Empty when even the largest version cannot hold it.
std::optional<QrCode> encode(const std::string& text) {
  try {
    return QrCode::encodeSegments({compactSegment(text)}, QrCode::Ecc::LOW, QrCode::MIN_VERSION,
                                  QrCode::MAX_VERSION, 0, false);
  } catch (const qrcodegen::data_too_long&) {
    return std::nullopt;
  }
}

}  // namespace

int printQR(const std::string& publicURL, std::ostream& out) {
  std::optional<QrCode> code = encode(publicURL);
  if (!code) {
    out << "(The public URL is too long to show as a QR code.)\n";
    return 0;
  }
  const int size = code->getSize();
  // Built whole and written once: a version-40 code is about 400 KB of escape sequences.
  std::string drawing;
  drawing.reserve(static_cast<std::size_t>(size + 2) * ((size + 2) * kDark.size() + 1));
  for (int x = 0; x < size + 2; ++x) drawing += kLight;
  drawing += '\n';
  // Row and column `size` lie outside the symbol (getModule answers light there): they are the
  // bottom and right quiet zone; the left one is the extra light cell at the start of each row.
  for (int y = 0; y <= size; ++y) {
    drawing += kLight;
    for (int x = 0; x <= size; ++x) drawing += code->getModule(x, y) ? kDark : kLight;
    drawing += '\n';
  }
  out << drawing;
  return (size + 2) * 2;
}

}  // namespace quorvane::display
