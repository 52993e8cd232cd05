// The printed QR code is read back the way a phone would: the cells become an image that
// zbarimg (zbar-tools) decodes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "display/banner.h"

namespace quorvane::display {
namespace {

constexpr std::string_view kDark = "\033[40m  \033[0m";
constexpr std::string_view kLight = "\033[47m  \033[0m";

using Matrix = std::vector<std::vector<bool>>;  // [y][x], true = dark

// The printed cells, checked to be nothing but whole cells on whole lines.
Matrix readCells(const std::string& printed) {
  Matrix rows;
  std::istringstream lines(printed);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<bool> row;
    std::string_view rest = line;
    while (!rest.empty()) {
      bool dark = rest.starts_with(kDark);
      EXPECT_TRUE(dark || rest.starts_with(kLight)) << "not a cell: " << rest;
      if (!dark && !rest.starts_with(kLight)) return {};
      row.push_back(dark);
      rest.remove_prefix(kDark.size());
    }
    rows.push_back(std::move(row));
  }
  EXPECT_TRUE(printed.ends_with('\n'));
  return rows;
}

// A grey-scale image, `scale` pixels per module, surrounded by black as on a dark terminal:
// the printed light border is the only quiet zone.
void writePGM(const Matrix& m, const std::filesystem::path& path) {
  constexpr int scale = 4;
  constexpr int margin = 8;
  int side = static_cast<int>(m.size()) * scale + 2 * margin;
  std::string pixels(static_cast<std::size_t>(side) * side, '\0');
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      int my = (y - margin) / scale, mx = (x - margin) / scale;
      bool inside = y >= margin && x >= margin && my < static_cast<int>(m.size()) &&
                    mx < static_cast<int>(m.size());
      pixels[static_cast<std::size_t>(y) * side + x] = inside && !m[my][mx] ? '\xff' : '\0';
    }
  }
  std::ofstream file(path, std::ios::binary);
  file << "P5\n" << side << " " << side << "\n255\n" << pixels;
}

std::string zbarDecode(const std::filesystem::path& image) {
  // Its stderr carries unrelated noise (no system bus in containers); the exit status tells.
  std::string command = "zbarimg -q --raw '" + image.string() + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "<cannot run zbarimg>";
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  if (int status = pclose(pipe); status != 0) {
    return "<zbarimg (zbar-tools) failed with status " + std::to_string(status) + ">";
  }
  if (output.ends_with('\n')) output.pop_back();
  return output;
}

// The 15 format bits beside the top-left finder: level L with mask 0 is 111011111000100.
int formatBits(const Matrix& m) {
  auto module = [&](int x, int y) { return m[y + 1][x + 1] ? 1 : 0; };  // +1: the border
  int bits = 0;
  for (int i = 0; i <= 5; ++i) bits |= module(8, i) << i;
  bits |= module(8, 7) << 6;
  bits |= module(8, 8) << 7;
  bits |= module(7, 8) << 8;
  for (int i = 9; i < 15; ++i) bits |= module(14 - i, 8) << i;
  return bits;
}

TEST(PrintQR, DecodesToTheURLAtTheSmallestVersionWithLevelLAndMask0) {
  struct Case {
    std::string text;
    int version;
  };
  const Case cases[] = {
      {"http://a.io/x", 1},
      {"HTTP://ABCDEFGHIJKLMNOPQR", 1},                  // 25 alphanumerics: byte mode needs 2
      {"12345678901234567890123456789012345678901", 1},  // 41 digits
      {"https://myapp-x1y.quorvane.net", 2},
      {"https://a-very-long-subdomain-name-xx.quorvane.net", 3},
      {"https://big.quorvane.net/?q=" + std::string(972, 'z'), 22},  // 1000 bytes: full
      {"https://x.io/" + std::string(2940, 'a'), 40},                 // 2953 bytes: the most
  };
  std::filesystem::path dir = ::testing::TempDir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    std::ostringstream out;
    int width = printQR(c.text, out);
    Matrix m = readCells(out.str());
    int size = 17 + 4 * c.version;
    ASSERT_EQ(static_cast<int>(m.size()), size + 2);
    EXPECT_EQ(width, (size + 2) * 2);
    for (int i = 0; i < size + 2; ++i) {
      ASSERT_EQ(static_cast<int>(m[i].size()), size + 2) << "row " << i;
      EXPECT_FALSE(m[0][i] || m[size + 1][i] || m[i][0] || m[i][size + 1]) << "border at " << i;
    }
    EXPECT_EQ(formatBits(m), 0b111011111000100);
    std::filesystem::path image = dir / "qr.pgm";
    writePGM(m, image);
    EXPECT_EQ(zbarDecode(image), c.text);
  }
}

}  // namespace
}  // namespace quorvane::display
