/*
 * Encodes and decodes the 12-byte frame header in network byte order: one byte of version, one of
 * type, 16 bits of flags, 32 bits of stream id, then 32 bits of length. decodeHeader accepts any
 * version and type; MuxSession::handleFrame is where those are rejected.
 */
#include "mux/frame.h"

namespace quorvane::mux {
namespace {

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t* p, std::uint32_t v) {
  // Most significant byte first: 0x01020304 is written as 01 02 03 04.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// p[0] is promoted to int before the shift, and the cast keeps the low 16 bits.
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

std::uint32_t get32(const std::uint8_t* p) {
  // Each byte is widened to 32 bits before shifting, so a first byte of 0x80 or more cannot
  // overflow a signed int.
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

FrameHeader makeHeader(FrameType type, std::uint16_t flags, std::uint32_t streamId,
                       std::uint32_t length) {
  // The version is always the current one. The type is only cast and not range-checked.
  return FrameHeader{kProtocolVersion, static_cast<std::uint8_t>(type), flags, streamId, length};
}

HeaderBytes encodeHeader(const FrameHeader& h) {
  HeaderBytes out{};
  out[0] = h.version;
  out[1] = h.type;
  put16(&out[2], h.flags);
  put32(&out[4], h.streamId);
  put32(&out[8], h.length);
  return out;
}

// `bytes` must hold at least kHeaderSize bytes.
FrameHeader decodeHeader(const std::uint8_t* bytes) {
  return FrameHeader{bytes[0], bytes[1], get16(bytes + 2), get32(bytes + 4), get32(bytes + 8)};
}

std::string describeHeader(const FrameHeader& h) {
  // Flags are printed as a decimal number, so SYN|ACK shows as "Flags:3".
  return "Vsn:" + std::to_string(h.version) + " Type:" + std::to_string(h.type) +
         " Flags:" + std::to_string(h.flags) + " StreamID:" + std::to_string(h.streamId) +
         " Length:" + std::to_string(h.length);
}

}  // namespace quorvane::mux
