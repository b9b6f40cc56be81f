/*
 * Builds the outgoing MQTT packets as byte strings and cuts the incoming byte stream back into
 * packets. The writers append a fixed header, a variable-length size and the body, so each size is
 * computed before its body is written. On the way in, bytes appended to the reader come out of
 * Next as a header and a body, which ReadId, ParsePublish and ConnackCode then interpret. Bodies,
 * topics and payloads are views into the reader's buffer, so they must be used or copied before it
 * is appended to or compacted.
 */
#include "framework/mq/mqtt_codec.h"

namespace vantor::framework::mq::mqtt {

namespace {

// The remaining length takes at most this many bytes.
constexpr int kMaxLengthBytes = 4;

// The caller has checked that at + 1 is inside s. The casts keep bytes from 0x80 up from being
// sign-extended: 01 80 gives 384.
uint16_t Uint16At(std::string_view s, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]));
}

}  // namespace

// Seven bits per byte, lowest first, the top bit meaning that more follow: 321 becomes C1 02. The
// do loop still writes one byte for 0.
void PutLength(std::string& out, size_t n) {
  do {
    uint8_t b = n % 128;
    n /= 128;
    if (n > 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n > 0);
}

// The prefix has two bytes, so s must not exceed 65535 bytes.
void PutString(std::string& out, std::string_view s) {
  out.push_back(static_cast<char>((s.size() >> 8) & 0xFF));
  out.push_back(static_cast<char>(s.size() & 0xFF));
  out.append(s);
}

void PutPublish(std::string& out, std::string_view topic, std::string_view payload) {
  out.push_back(static_cast<char>(kPublish));  // QoS 0, not retained
  PutLength(out, 2 + topic.size() + payload.size());
  PutString(out, topic);
  out.append(payload);
}

std::string IdPacket(uint8_t type, uint16_t id) {
  return std::string{static_cast<char>(type), '\x02', static_cast<char>(id >> 8),
                     static_cast<char>(id & 0xFF)};
}

std::string ConnectPacket(std::string_view username, std::string_view password,
                          uint16_t keep_alive_seconds) {
  std::string body;
  PutString(body, "MQTT");
  body.push_back('\x04');  // protocol level 4: 3.1.1, stated, no fall-back
  uint8_t flags = 0x02;    // clean session
  if (!username.empty()) {
    flags |= 0x80;
    // MQTT 3.1.1 forbids a password without a user name, so one given alone is not sent.
    if (!password.empty()) flags |= 0x40;
  }
  body.push_back(static_cast<char>(flags));
  body.push_back(static_cast<char>(keep_alive_seconds >> 8));
  body.push_back(static_cast<char>(keep_alive_seconds & 0xFF));
  PutString(body, "");  // the broker assigns the client id
  if (flags & 0x80) PutString(body, username);
  if (flags & 0x40) PutString(body, password);
  std::string pkt(1, static_cast<char>(kConnect));
  PutLength(pkt, body.size());
  pkt += body;
  return pkt;
}

std::string RequestPacket(uint8_t first_byte, uint16_t id, std::string_view filter,
                          std::string_view tail) {
  std::string pkt(1, static_cast<char>(first_byte));
  // The id and the filter's length prefix take two bytes each: filter "a/b" with a one-byte tail
  // gives 8.
  PutLength(pkt, 2 + 2 + filter.size() + tail.size());
  pkt.push_back(static_cast<char>(id >> 8));
  pkt.push_back(static_cast<char>(id & 0xFF));
  PutString(pkt, filter);
  pkt.append(tail);
  return pkt;
}

// False with bad untouched means the packet is still incomplete; pos_ has not moved, so the next
// call starts again at the same header.
bool PacketReader::Next(Packet& p, bool& bad) {
  if (buf_.size() - pos_ < 2) return false;
  size_t len = 0, mult = 1, i = pos_ + 1;
  for (int k = 0;; ++k) {
    if (k == kMaxLengthBytes) {
      // Four bytes all saying "more follows": no byte to come mends that.
      bad = true;
      return false;
    }
    if (i >= buf_.size()) return false;
    uint8_t b = static_cast<uint8_t>(buf_[i++]);
    len += (b & 0x7Fu) * mult;
    mult *= 128;
    if ((b & 0x80) == 0) break;
  }
  if (buf_.size() - i < len) return false;
  p.header = static_cast<uint8_t>(buf_[pos_]);
  p.body = std::string_view(buf_).substr(i, len);
  pos_ = i + len;
  return true;
}

void PacketReader::Compact() {
  // Keeps the start of an unfinished packet. Running this once after a batch of packets avoids
  // shifting the buffer for each one.
  buf_.erase(0, pos_);
  pos_ = 0;
}

bool ReadId(std::string_view body, uint16_t& id) {
  if (body.size() < 2) return false;
  id = Uint16At(body, 0);
  return true;
}

bool ParsePublish(const Packet& p, Publish& out) {
  out.qos = (p.header >> 1) & 3;
  std::string_view body = p.body;
  if (body.size() < 2) return false;
  size_t tlen = Uint16At(body, 0);
  // Checked before the cut, since the length comes from the peer and may exceed the body.
  if (body.size() < 2 + tlen) return false;
  out.topic = body.substr(2, tlen);
  body.remove_prefix(2 + tlen);
  out.id = 0;
  if (out.qos > 0) {
    if (body.size() < 2) return false;
    out.id = Uint16At(body, 0);
    body.remove_prefix(2);
  }
  out.payload = body;
  return true;
}

int ConnackCode(const Packet& p) {
  if ((p.header & 0xF0) != kConnack || p.body.size() != 2) return -1;
  // Unsigned, so that a code such as 0x80 reads as 128 and not as a negative "no CONNACK" result.
  return static_cast<uint8_t>(p.body[1]);
}

std::string ConnackRefusal(int code) {
  static const char* const kRefused[] = {"",
                                         "unacceptable protocol version",
                                         "identifier rejected",
                                         "server unavailable",
                                         "bad user name or password",
                                         "not authorized"};
  if (code >= 0 && code < 6) return kRefused[code];
  return "code " + std::to_string(code);
}

}  // namespace vantor::framework::mq::mqtt
