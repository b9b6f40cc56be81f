// What the MQTT packet reader makes of a byte stream from the broker that
// arrives in pieces, as socket reads cut it: shared by the codec's test and
// its fuzz target, which both compare the outcome across piece sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "framework/mq/mqtt_codec.h"

namespace vantor::testsupport {

struct MqttRead {
  uint8_t header = 0;
  std::string body;
  bool operator==(const MqttRead& o) const { return header == o.header && body == o.body; }
};

inline std::ostream& operator<<(std::ostream& os, const MqttRead& r) {
  return os << "{0x" << std::hex << int(r.header) << std::dec << ", " << r.body.size()
            << " bytes}";
}

// The packets read, whether a malformed length was found, and the bytes
// held that are not yet a whole packet.
struct MqttOutcome {
  std::vector<MqttRead> packets;
  bool bad = false;
  size_t pending = 0;
};

// Appends `in` to a reader in pieces of `piece` bytes (0: all at once).
inline MqttOutcome ReadMqttStream(std::string_view in, size_t piece = 0) {
  using framework::mq::mqtt::Packet;
  MqttOutcome out;
  framework::mq::mqtt::PacketReader r;
  if (piece == 0) piece = in.size() + 1;
  for (size_t at = 0; at < in.size() && !out.bad; at += piece) {
    std::string_view chunk = in.substr(at, piece);
    r.Append(chunk.data(), chunk.size());
    Packet p;
    while (r.Next(p, out.bad)) out.packets.push_back({p.header, std::string(p.body)});
    r.Compact();
  }
  out.pending = r.pending();
  return out;
}

}  // namespace vantor::testsupport
