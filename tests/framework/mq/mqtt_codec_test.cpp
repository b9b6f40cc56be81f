/*
 * Checks the MQTT codec at byte level in both directions: packets built for sending are compared
 * with literal bytes, and byte streams are cut back into packets. Streams go through ReadAll,
 * whose Outcome holds the whole packets, whether the stream was malformed and how many bytes are
 * still pending. The round trip joins the two sides by passing what PutPublish wrote through the
 * reader to ParsePublish.
 */
#include "framework/mq/mqtt_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/mqtt_stream.h"

using namespace vantor::framework::mq::mqtt;
using namespace std::string_literals;

namespace {

using Read = vantor::testsupport::MqttRead;
using Outcome = vantor::testsupport::MqttOutcome;

Outcome ReadAll(std::string_view in, size_t piece = 0) {
  return vantor::testsupport::ReadMqttStream(in, piece);
}

std::string Length(size_t n) {
  std::string s;
  PutLength(s, n);
  return s;
}

}  // namespace

TEST(MQTTCodec, RemainingLengthTakesOneToFourBytes) {
  struct Case {
    size_t n;
    std::string bytes;
  };
  // Seven bits go in each byte, lowest first, and the top bit says that more follow: 128 becomes
  // 0x80 0x01, and 16384, which is 128 * 128, becomes 0x80 0x80 0x01. The values sit on both sides
  // of each step in length. The s suffix keeps zero bytes in the strings.
  const Case cases[] = {
      {0, "\x00"s},
      {1, "\x01"s},
      {127, "\x7F"s},
      {128, "\x80\x01"s},
      {16383, "\xFF\x7F"s},
      {16384, "\x80\x80\x01"s},
      {2097151, "\xFF\xFF\x7F"s},
      {2097152, "\x80\x80\x80\x01"s},
      {kMaxRemaining, "\xFF\xFF\xFF\x7F"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(Length(c.n), c.bytes);
    // The reader takes the length as it is and waits for the whole body.
    std::string head = "\x30"s + c.bytes;
    Outcome waiting = ReadAll(head);
    EXPECT_FALSE(waiting.bad);
    EXPECT_EQ(waiting.packets.size(), c.n == 0 ? 1u : 0u);
    // The limit is 4194304 bytes, so of these rows just kMaxRemaining is skipped.
    if (c.n > (size_t{4} << 20)) continue;  // a body as large as the largest is not built here
    std::string body(c.n, 'x');
    // The second packet shows that the reader stops exactly where the body ends.
    Outcome whole = ReadAll(head + body + "\xD0\x00"s);
    EXPECT_FALSE(whole.bad);
    ASSERT_EQ(whole.packets.size(), 2u);
    EXPECT_EQ(whole.packets[0], (Read{0x30, body}));
    EXPECT_EQ(whole.packets[1], (Read{0xD0, ""}));
    EXPECT_EQ(whole.pending, 0u);
  }
}

TEST(MQTTCodec, ReaderCutsPacketsOutOfTheStream) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<Read> packets;
    bool bad;
    size_t pending;
  };
  // pending counts the bytes not yet part of a whole packet: 0x30 0x05 with two of five body bytes
  // leaves 4. A fourth length byte with its top bit set is malformed at once, while the overlong
  // 0x80 0x00 is accepted as zero.
  const Case cases[] = {
      {"nothing", "", {}, false, 0},
      {"a first byte alone", "\x30"s, {}, false, 1},
      {"PINGRESP", "\xD0\x00"s, {{0xD0, ""}}, false, 0},
      {"two packets", "\x90\x03\x00\x01\x00\xD0\x00"s, {{0x90, "\x00\x01\x00"s}, {0xD0, ""}}, false, 0},
      {"a body not yet whole", "\x30\x05" "ab"s, {}, false, 4},
      {"a packet, then part of one", "\xD0\x00\xB0\x02\x00"s, {{0xD0, ""}}, false, 3},
      {"a length not yet whole", "\x30\x80"s, {}, false, 2},
      {"three bytes of length not yet whole", "\x30\xFF\xFF\xFF"s, {}, false, 4},
      {"a length in more bytes than needed", "\xD0\x80\x00"s, {{0xD0, ""}}, false, 0},
      {"four bytes of length that say more follows", "\x30\xFF\xFF\xFF\xFF"s, {}, true, 5},
      {"a five-byte length", "\x30\xFF\xFF\xFF\xFF\x01"s, {}, true, 6},
      {"a good packet before a malformed length", "\xD0\x00\x30\x80\x80\x80\x80\x00"s,
       {{0xD0, ""}}, true, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t piece : {size_t{0}, size_t{1}, size_t{2}}) {
      SCOPED_TRACE(piece);
      Outcome o = ReadAll(c.in, piece);
      EXPECT_EQ(o.packets, c.packets);
      EXPECT_EQ(o.bad, c.bad);
      // A malformed length is known at its fourth byte, so with small pieces the rest of the input
      // may not be counted yet.
      if (!c.bad) {
        EXPECT_EQ(o.pending, c.pending);
      }
    }
  }
}

TEST(MQTTCodec, PacketsTheClientSends) {
  struct Case {
    const char* name;
    std::string packet;
    std::string bytes;
  };
  // Worked length for the anonymous CONNECT: 6 for the protocol name, 1 for the level, 1 for the
  // flags, 2 for the keep-alive and 2 for the empty client id make 12, or 0x0C. Flags start at
  // 0x02; a user adds 0x80 and a password 0x40, which gives 0xC2.
  const Case cases[] = {
      {"PUBLISH", [] { std::string s; PutPublish(s, "a/b", "hi"); return s; }(),
       "\x30\x07\x00\x03" "a/b" "hi"s},
      {"PUBLISH without payload", [] { std::string s; PutPublish(s, "t", ""); return s; }(),
       "\x30\x03\x00\x01t"s},
      {"PUBACK", IdPacket(kPuback, 0x1234), "\x40\x02\x12\x34"s},
      {"PUBCOMP", IdPacket(kPubcomp, 0xFFFF), "\x70\x02\xFF\xFF"s},
      {"CONNECT anonymous", ConnectPacket("", "", 60),
       "\x10\x0C\x00\x04MQTT\x04\x02\x00\x3C\x00\x00"s},
      {"CONNECT with user and password", ConnectPacket("u", "pw", 60),
       "\x10\x13\x00\x04MQTT\x04\xC2\x00\x3C\x00\x00\x00\x01u\x00\x02pw"s},
      {"CONNECT with a user only", ConnectPacket("u", "", 300),
       "\x10\x0F\x00\x04MQTT\x04\x82\x01\x2C\x00\x00\x00\x01u"s},
      {"CONNECT drops a password without a user", ConnectPacket("", "pw", 60),
       "\x10\x0C\x00\x04MQTT\x04\x02\x00\x3C\x00\x00"s},
      {"SUBSCRIBE", RequestPacket(kSubscribeByte, 7, "a/#", "\x00"s),
       "\x82\x08\x00\x07\x00\x03" "a/#" "\x00"s},
      {"UNSUBSCRIBE", RequestPacket(kUnsubscribeByte, 0x0102, "a/#", ""),
       "\xA2\x07\x01\x02\x00\x03" "a/#"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.packet, c.bytes);
    // Each one is one whole packet to a reader.
    Outcome o = ReadAll(c.packet);
    ASSERT_EQ(o.packets.size(), 1u);
    // Where char is signed, 0x82 would compare as a negative number without the cast.
    EXPECT_EQ(o.packets[0].header, static_cast<uint8_t>(c.bytes[0]));
    EXPECT_EQ(o.pending, 0u);
  }
}

TEST(MQTTCodec, PublishRoundTrips) {
  const std::string big(20000, 'p');  // a remaining length of three bytes
  const std::string long_topic(kMaxString, 't');
  struct Case {
    std::string topic;
    std::string payload;
  };
  const Case cases[] = {{"a", ""}, {"data/x/y", "{\"v\":1}"}, {"a/b", big}, {long_topic, "x"},
                        {"t", std::string("\0\xFF\n", 3)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic.size());
    std::string wire;
    PutPublish(wire, c.topic, c.payload);
    Outcome o = ReadAll(wire, 1000);
    ASSERT_EQ(o.packets.size(), 1u);
    Packet p{o.packets[0].header, o.packets[0].body};
    Publish pub;
    ASSERT_TRUE(ParsePublish(p, pub));
    EXPECT_EQ(pub.qos, 0);
    EXPECT_EQ(pub.topic, c.topic);
    EXPECT_EQ(pub.payload, c.payload);
  }
}

TEST(MQTTCodec, ReceivedPublishes) {
  struct Case {
    const char* name;
    uint8_t header;
    std::string body;
    bool ok;
    int qos;
    std::string topic;
    uint16_t id;
    std::string payload;
  };
  // QoS is bits 1 and 2 of the header: 0x32 gives 1, and 0x3C gives 2 with the duplicate bit set
  // above them. A packet id follows the topic for QoS 1 and 2; for QoS 0 the id stays 0.
  const Case cases[] = {
      {"QoS 0", 0x30, "\x00\x01t" "pay"s, true, 0, "t", 0, "pay"},
      {"QoS 0, retained", 0x31, "\x00\x01t"s, true, 0, "t", 0, ""},
      {"QoS 1", 0x32, "\x00\x01t\x12\x34" "pay"s, true, 1, "t", 0x1234, "pay"},
      {"QoS 2, duplicate", 0x3C, "\x00\x02tt\x00\x09"s, true, 2, "tt", 9, ""},
      {"empty body", 0x30, "", false, 0, "", 0, ""},
      {"one byte of topic length", 0x30, "\x00"s, false, 0, "", 0, ""},
      {"topic longer than the body", 0x30, "\x00\x05" "abc"s, false, 0, "", 0, ""},
      {"QoS 1 without a packet id", 0x32, "\x00\x01t\x01"s, false, 1, "", 0, ""},
      {"empty topic", 0x30, "\x00\x00" "p"s, true, 0, "", 0, "p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Publish pub;
    ASSERT_EQ(ParsePublish(Packet{c.header, c.body}, pub), c.ok);
    // This comes before the refused rows are left, so qos must be set from the header even when
    // the body does not parse.
    EXPECT_EQ(pub.qos, c.qos);
    if (!c.ok) continue;
    EXPECT_EQ(pub.topic, c.topic);
    EXPECT_EQ(pub.id, c.id);
    EXPECT_EQ(pub.payload, c.payload);
  }
}

TEST(MQTTCodec, AcknowledgementsAndConnack) {
  uint16_t id = 0;
  EXPECT_TRUE(ReadId("\xAB\xCD\x00"s, id));
  EXPECT_EQ(id, 0xABCD);
  EXPECT_FALSE(ReadId("\x01"s, id));
  EXPECT_FALSE(ReadId("", id));

  struct Case {
    uint8_t header;
    std::string body;
    int code;
  };
  // The code is the second byte of a body of exactly two; the first byte does not change it. The
  // packet type is taken from the upper four bits, so 0x2F passes while 0x30 gives -1.
  const Case cases[] = {
      {0x20, "\x00\x00"s, 0},   {0x20, "\x01\x00"s, 0},     {0x20, "\x00\x05"s, 5},
      {0x20, "\x00\x80"s, 128}, {0x20, "\x00"s, -1},        {0x20, "\x00\x00\x00"s, -1},
      {0x30, "\x00\x00"s, -1},  {0x2F, "\x00\x04"s, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.body));
    EXPECT_EQ(ConnackCode(Packet{c.header, c.body}), c.code);
  }
  EXPECT_EQ(ConnackRefusal(1), "unacceptable protocol version");
  EXPECT_EQ(ConnackRefusal(5), "not authorized");
  EXPECT_EQ(ConnackRefusal(6), "code 6");
  EXPECT_EQ(ConnackRefusal(128), "code 128");
}
