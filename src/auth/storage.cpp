/*
 * Reads and writes config.json, which holds the API token and e-mail address, in the .quorvane
 * directory under the home directory. The JSON is written by hand through jsonString and read back
 * with the JSON reader. The directory is created with mode 0700 and the file written with mode
 * 0600.
 */
#include "auth/storage.h"

#include <filesystem>

#include "base/json.h"
#include "base/text.h"
#include "platform/platform.h"

namespace quorvane::auth {
namespace {

constexpr int kDirMode = 0700;
constexpr int kFileMode = 0600;

// A JSON string that stays safe to paste into HTML and JavaScript: < > & and the two line
// separators are escaped too; invalid UTF-8 becomes U+FFFD so the file always reads back.
std::string jsonString(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  while (!s.empty()) {
    base::DecodedRune r = base::decodeRune(s);
    std::string_view bytes = s.substr(0, r.size);
    s.remove_prefix(r.size);
    switch (r.rune) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '<': case '>': case '&': case 0x2028: case 0x2029: break;
      case base::kInvalidRune:
        out += bytes == "\xEF\xBF\xBD" ? std::string(bytes) : std::string("\\ufffd");
        continue;
      default:
        if (r.rune >= 0x20) {
          out += bytes;
          continue;
        }
    }
    out += "\\u";
    // Four hex digits, most significant first; each rune that reaches this point is below 0x10000.
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r.rune >> shift) & 0xF];
  }
  return out + "\"";
}

std::string configFile(const std::string& dir) {
  return (std::filesystem::path(dir) / "config.json").string();
}

}  // namespace

// Fails only when the home directory cannot be found; the directory itself is neither checked nor
// created here.
base::Result<std::string> configDir() {
  base::Result<std::string> home = platform::homeDir();
  if (!home) return home.error();
  return (std::filesystem::path(*home) / ".quorvane").string();
}

std::string encodeConfig(const ConfigData& data) {
  return "{\n  \"token\": " + jsonString(data.Token) + ",\n  \"email\": " + jsonString(data.Email) +
         "\n}";
}

base::Result<ConfigData> decodeConfig(std::string_view text) {
  base::Result<base::Json> doc = base::decodeWhole(text);
  if (!doc) return doc.error();
  if (!doc->is_object()) return base::Error("invalid JSON: expected an object");
  ConfigData data;
  base::Status read = base::JsonObjectReader(*doc).text("token", data.Token).text("email", data.Email).status();
  if (!read) return read.error();
  return data;
}

base::Result<ConfigData> LoadConfig() {
  base::Result<std::string> dir = configDir();
  if (!dir) return dir.error();
  base::Result<std::string> text = platform::readFile(configFile(*dir));
  if (!text) return text.error();
  return decodeConfig(*text);
}

base::Status SaveConfig(const std::string& token, const std::string& email) {
  base::Result<std::string> dir = configDir();
  if (!dir) return dir.error();
  // The directory is made first so that the first save can write the file.
  if (base::Status made = platform::makeDirs(*dir, kDirMode); !made) return made;
  return platform::writeFile(configFile(*dir), encodeConfig({token, email}), kFileMode);
}

}  // namespace quorvane::auth
