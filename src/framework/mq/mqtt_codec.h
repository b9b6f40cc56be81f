// The MQTT 3.1.1 wire form of the packets the MQTT client writes and reads:
// the fixed header with its remaining length, length-prefixed strings, the
// packets the client sends, and a reader that cuts whole packets out of a
// byte stream.
//
// No I/O and no shared state: the functions are safe from any thread; a
// PacketReader is used by one thread at a time (each connection's reader
// thread has its own, as has the wait for a CONNACK).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantor::framework::mq::mqtt {

// The largest remaining length a fixed header can carry (four bytes).
constexpr size_t kMaxRemaining = 268435455;
// The longest string (a topic, a user name) a two-byte length prefix allows.
constexpr size_t kMaxString = 65535;

// Packet types: the upper four bits of a packet's first byte.
constexpr uint8_t kConnect = 0x10;
constexpr uint8_t kConnack = 0x20;
constexpr uint8_t kPublish = 0x30;
constexpr uint8_t kPuback = 0x40;
constexpr uint8_t kPubrec = 0x50;
constexpr uint8_t kPubrel = 0x60;
constexpr uint8_t kPubcomp = 0x70;
constexpr uint8_t kSuback = 0x90;
constexpr uint8_t kUnsuback = 0xB0;
constexpr uint8_t kPingresp = 0xD0;
// First bytes of packets with fixed flags.
constexpr uint8_t kSubscribeByte = 0x82;
constexpr uint8_t kUnsubscribeByte = 0xA2;
// Whole packets without a body.
inline constexpr std::string_view kPingreqPacket("\xC0\x00", 2);
inline constexpr std::string_view kDisconnectPacket("\xE0\x00", 2);

// Appends the remaining length `n` (at most kMaxRemaining): seven bits a
// byte, lowest first, the high bit set on every byte but the last.
void PutLength(std::string& out, size_t n);
// Appends `s` (at most kMaxString bytes) after its two-byte length.
void PutString(std::string& out, std::string_view s);

// Appends a PUBLISH of `payload` to `topic` with QoS 0, not retained. The
// caller keeps 2 + topic + payload within kMaxRemaining, and the topic
// within kMaxString.
void PutPublish(std::string& out, std::string_view topic, std::string_view payload);
// A packet with first byte `type` whose body is only the packet id `id`
// (PUBACK, PUBREC, PUBCOMP).
std::string IdPacket(uint8_t type, uint16_t id);
// A CONNECT for protocol level 4 (3.1.1) with a clean session and an empty
// client id (the broker assigns one). The user name goes when not empty,
// the password only with a user name.
std::string ConnectPacket(std::string_view username, std::string_view password,
                          uint16_t keep_alive_seconds);
// A SUBSCRIBE (kSubscribeByte) or UNSUBSCRIBE (kUnsubscribeByte) with packet
// id `id` for `filter`, followed by `tail` (a SUBSCRIBE's requested QoS).
std::string RequestPacket(uint8_t first_byte, uint16_t id, std::string_view filter,
                          std::string_view tail);

struct Packet {
  uint8_t header = 0;     // the first byte: type and flags
  std::string_view body;  // the bytes after the remaining length
};

// Reads whole packets from a byte stream appended in pieces of any size.
class PacketReader {
 public:
  void Append(const char* data, size_t n) { buf_.append(data, n); }
  // The next complete packet; false when more bytes are needed, or when the
  // remaining length is malformed (more than four bytes), which sets `bad`.
  // The packet's body points into the reader until Compact.
  bool Next(Packet& p, bool& bad);
  // Drops the packets handed out (their views become invalid).
  void Compact();
  // Bytes appended and not yet handed out in a packet.
  size_t pending() const { return buf_.size() - pos_; }

 private:
  std::string buf_;
  size_t pos_ = 0;
};

// The packet id at the start of `body` (a SUBACK, UNSUBACK or PUBREL);
// false when the body is shorter than two bytes.
bool ReadId(std::string_view body, uint16_t& id);

// A received PUBLISH. `id` is set for QoS above 0 only.
struct Publish {
  int qos = 0;
  std::string_view topic;
  uint16_t id = 0;
  std::string_view payload;  // views into the packet's body
};
// The parts of PUBLISH packet `p`; false when its body is too short for the
// topic (or for the packet id of QoS 1 and above).
bool ParsePublish(const Packet& p, Publish& out);

// The return code of CONNACK `p` (0: accepted); -1 when `p` is no CONNACK
// of two bytes.
int ConnackCode(const Packet& p);
// What a CONNACK's refusal code means ("not authorized", ...).
std::string ConnackRefusal(int code);

}  // namespace vantor::framework::mq::mqtt
