#pragma once
// The wire format: a 12-byte header in network byte order, then (for DATA) the payload.
// Plain functions with no I/O so that encoding and decoding are testable on their own.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::mux {

// Appears in every log line and in two go-away error texts.
inline constexpr std::string_view kProtocolName = "braid";

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint8_t kProtocolVersion = 0;

enum class FrameType : std::uint8_t { DATA = 0, WINDOW_UPDATE = 1, PING = 2, GOAWAY = 3 };
inline constexpr std::uint8_t kMaxFrameType = 3;

namespace flag {
inline constexpr std::uint16_t SYN = 0x0001;
inline constexpr std::uint16_t ACK = 0x0002;
inline constexpr std::uint16_t FIN = 0x0004;
inline constexpr std::uint16_t RST = 0x0008;
}  // namespace flag

enum class GoAwayCode : std::uint32_t { NORMAL = 0, PROTOCOL_ERROR = 1, INTERNAL_ERROR = 2 };

struct FrameHeader {
  std::uint8_t version = kProtocolVersion;
  std::uint8_t type = 0;
  std::uint16_t flags = 0;
  std::uint32_t streamId = 0;
  std::uint32_t length = 0;

  FrameType frameType() const { return static_cast<FrameType>(type); }
  bool has(std::uint16_t f) const { return (flags & f) != 0; }
};

using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;

FrameHeader makeHeader(FrameType type, std::uint16_t flags, std::uint32_t streamId,
                       std::uint32_t length);
HeaderBytes encodeHeader(const FrameHeader& h);
FrameHeader decodeHeader(const std::uint8_t* bytes);
// "Vsn:0 Type:1 Flags:0 StreamID:9 Length:100"
std::string describeHeader(const FrameHeader& h);

}  // namespace quorvane::mux
