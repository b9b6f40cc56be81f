// The MQTT client's packet reader and PUBLISH decoder on fuzzed broker
// bytes.
//
// Input: the first byte sets the size of the pieces the rest arrives in (as
// socket reads would cut it; 0: all at once); the rest is the byte stream
// from the broker. Properties: the packets and a malformed length are found
// the same whatever the pieces; each packet is the stream's next bytes (its
// first byte, a length of one to four bytes, its body), and what is not
// handed out is the stream's end; each packet written again with its own
// header and body reads back the same; a PUBLISH that parses has its topic,
// packet id and payload fill its body, and written again as the client
// writes one it parses to the same topic and payload.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/mq/mqtt_codec.h"
#include "fuzz/fuzz_util.h"
#include "tests/support/mqtt_stream.h"

namespace {

using namespace vantor::framework::mq::mqtt;
using vantor::fuzz::Check;

using Read = vantor::testsupport::MqttRead;
using Outcome = vantor::testsupport::MqttOutcome;
using vantor::testsupport::ReadMqttStream;

Outcome ReadAll(std::string_view in, size_t piece) { return ReadMqttStream(in, piece); }

void CheckPublish(const Read& read) {
  Publish pub;
  if (!ParsePublish(Packet{read.header, read.body}, pub)) return;
  Check(pub.qos == ((read.header >> 1) & 3), "the QoS comes from the first byte");
  const size_t id_bytes = pub.qos > 0 ? 2 : 0;
  Check(2 + pub.topic.size() + id_bytes + pub.payload.size() == read.body.size(),
        "topic, packet id and payload fill the body");
  std::string wire;
  PutPublish(wire, pub.topic, pub.payload);
  Outcome again = ReadAll(wire, 0);
  Check(again.packets.size() == 1 && !again.bad && again.pending == 0,
        "a written PUBLISH is one whole packet");
  Publish back;
  Check(ParsePublish(Packet{again.packets[0].header, again.packets[0].body}, back),
        "a written PUBLISH parses");
  Check(back.qos == 0 && back.topic == pub.topic && back.payload == pub.payload,
        "a written PUBLISH keeps its topic and payload");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return -1;
  const size_t piece = data[0] % 17;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  Outcome whole = ReadAll(in, 0);
  Outcome cut = ReadAll(in, piece);
  Check(whole.bad == cut.bad, "a malformed length is found whatever the pieces");
  Check(whole.packets.size() == cut.packets.size(), "the same packets whatever the pieces");

  size_t at = 0;  // where the next packet begins in the input
  for (size_t i = 0; i < whole.packets.size(); ++i) {
    const Read& p = whole.packets[i];
    Check(p.header == cut.packets[i].header && p.body == cut.packets[i].body,
          "the same packets whatever the pieces");
    Check(p.body.size() <= kMaxRemaining, "a body fits a remaining length");
    // The packet is the input's next bytes: its first byte, one to four
    // bytes of length (all but the last saying more follows), its body.
    Check(at < in.size() && static_cast<uint8_t>(in[at]) == p.header,
          "a packet begins with the input's next byte");
    size_t k = 1;
    while (k < 4 && at + k < in.size() && (static_cast<uint8_t>(in[at + k]) & 0x80) != 0) ++k;
    Check(at + k < in.size() && (static_cast<uint8_t>(in[at + k]) & 0x80) == 0,
          "a packet's length ends within four bytes");
    Check(in.substr(at + 1 + k, p.body.size()) == p.body,
          "a packet's body is the input's bytes after its length");
    at += 1 + k + p.body.size();

    std::string wire(1, static_cast<char>(p.header));
    PutLength(wire, p.body.size());
    wire += p.body;
    Outcome one = ReadAll(wire, 0);
    Check(one.packets.size() == 1 && !one.bad && one.pending == 0 &&
              one.packets[0].header == p.header && one.packets[0].body == p.body,
          "a packet written again reads back the same");

    if ((p.header & 0xF0) == kPublish) CheckPublish(p);
  }
  if (!whole.bad) {
    Check(in.size() - at == whole.pending, "what is not handed out is the stream's end");
  }
  return 0;
}
