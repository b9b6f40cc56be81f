// Publishes points through PointWriter::WritePoints to a local mosquitto on
// one thread and counts what a subscriber receives.
//
//   points_bench [--broker HOST:PORT] [points=200000] [fields=5] [subscribe=1] [null_broker=0]
//
// Without --broker it starts its own mosquitto; with it, it uses the broker
// running there (bench/points/vs-broker.sh runs it beside mqtt.js that way).
//
// Prints the publishing rate (points/s), how many points the subscriber
// received and the delivered rate (until the last one arrived); exits with 1
// if any point is missing or a write failed. subscribe=0 publishes without a
// subscriber; null_broker=1 replaces the broker client by one that sends
// nothing (the cost of conversion and encoding alone).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/points/writer.h"
#include "logger/logger.h"
#include "support/servers.h"

using namespace std::chrono_literals;
using namespace vantor;
using framework::entity::Field;
using framework::entity::Point;

// Sends nothing: the cost of conversion and encoding alone.
class NullMQ : public framework::mq::MQ {
 public:
  void Callback(std::shared_ptr<framework::mq::Callback>) override {}
  common::Error Consume(const common::Context&, const std::vector<std::string>&, int64_t,
                        framework::mq::Handler) override {
    return {};
  }
  common::Error Publish(const common::Context&, const std::vector<std::string>&,
                        std::string_view) override {
    return {};
  }
  common::Error UnSubscription(const common::Context&, const std::vector<std::string>&) override {
    return {};
  }
};

// A lean MQTT 3.1.1 subscriber on a plain socket: it reads in large blocks
// and counts the PUBLISH packets, so that counting costs the machine as
// little as possible next to the broker and the publisher.
class CountingSubscriber {
 public:
  bool Start(const std::string& host, int port, const std::string& filter) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
    // CONNECT: protocol "MQTT" level 4, clean session, keep-alive 0, client id "bench-sub".
    std::string id = "bench-sub";
    std::string connect_body = std::string("\x00\x04MQTT\x04\x02\x00\x00", 10);
    connect_body += static_cast<char>(id.size() >> 8);
    connect_body += static_cast<char>(id.size() & 0xFF);
    connect_body += id;
    Send(0x10, connect_body);
    // SUBSCRIBE packet id 1, the filter at QoS 0.
    std::string sub_body = std::string("\x00\x01", 2);
    sub_body += static_cast<char>(filter.size() >> 8);
    sub_body += static_cast<char>(filter.size() & 0xFF);
    sub_body += filter;
    sub_body += '\0';
    Send(0x82, sub_body);
    // Wait for CONNACK and SUBACK before publishing starts.
    while (acks_ < 2) {
      if (!ReadSome()) return false;
    }
    reader_ = std::thread([this] {
      while (ReadSome()) {
      }
    });
    return true;
  }
  void Stop() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  ~CountingSubscriber() { Stop(); }
  long received() const { return publishes_.load(); }
  // The last PUBLISH seen (topic and payload), for a spot check.
  std::pair<std::string, std::string> last() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }

 private:
  void Send(uint8_t type, const std::string& body) {
    std::string pkt(1, static_cast<char>(type));
    size_t n = body.size();
    do {
      uint8_t b = n % 128;
      n /= 128;
      if (n > 0) b |= 0x80;
      pkt += static_cast<char>(b);
    } while (n > 0);
    pkt += body;
    (void)!write(fd_, pkt.data(), pkt.size());
  }
  bool ReadSome() {
    char tmp[1 << 16];
    ssize_t n = read(fd_, tmp, sizeof(tmp));
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    size_t pos = 0;
    while (true) {
      if (buf_.size() - pos < 2) break;
      size_t len = 0, mult = 1, i = pos + 1;
      bool complete = false;
      while (i < buf_.size()) {
        uint8_t b = static_cast<uint8_t>(buf_[i++]);
        len += (b & 0x7F) * mult;
        mult *= 128;
        if ((b & 0x80) == 0) {
          complete = true;
          break;
        }
      }
      if (!complete || buf_.size() - i < len) break;
      uint8_t type = static_cast<uint8_t>(buf_[pos]) & 0xF0;
      if (type == 0x30) {
        if (publishes_.fetch_add(1) % 1024 == 0) {
          size_t tlen = (static_cast<uint8_t>(buf_[i]) << 8) | static_cast<uint8_t>(buf_[i + 1]);
          std::lock_guard<std::mutex> lock(mu_);
          last_ = {buf_.substr(i + 2, tlen), buf_.substr(i + 2 + tlen, len - 2 - tlen)};
        }
      } else if (type == 0x20 || type == 0x90) {
        acks_++;
      }
      pos = i + len;
    }
    buf_.erase(0, pos);
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  std::atomic<int> acks_{0};
  std::atomic<long> publishes_{0};
  std::mutex mu_;
  std::pair<std::string, std::string> last_;
  std::thread reader_;
};

int main(int argc, char** argv) {
  std::string broker_address;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--broker" && i + 1 < argc) {
      broker_address = argv[++i];
    } else {
      args.push_back(a);
    }
  }
  auto arg = [&](size_t i, const char* fallback) {
    return i < args.size() ? args[i] : std::string(fallback);
  };
  const long points = std::atol(arg(0, "200000").c_str());
  const int nfields = std::atoi(arg(1, "5").c_str());
  const bool subscribe = std::atoi(arg(2, "1").c_str()) != 0;
  const bool null_mq = std::atoi(arg(3, "0").c_str()) != 0;

  std::unique_ptr<testsupport::ServerProcess> own_broker;
  std::string host;
  int port = 0;
  if (broker_address.empty()) {
    own_broker = testsupport::StartMosquitto();
    if (!own_broker->ok()) {
      std::fprintf(stderr, "mosquitto: %s\n", own_broker->error().c_str());
      return 1;
    }
    host = own_broker->host();
    port = own_broker->port();
  } else {
    size_t colon = broker_address.rfind(':');
    if (colon == std::string::npos) {
      std::fprintf(stderr, "--broker wants HOST:PORT, got %s\n", broker_address.c_str());
      return 2;
    }
    host = broker_address.substr(0, colon);
    port = std::atoi(broker_address.c_str() + colon + 1);
  }
  CountingSubscriber sub;
  if (subscribe && !sub.Start(host, port, "data/proj/#")) {
    std::fprintf(stderr, "subscriber could not connect\n");
    return 1;
  }

  framework::mq::Config c;
  c.Type = "mqtt";
  c.MQTT.Host = host;
  c.MQTT.Port = port;
  auto r = framework::mq::NewMQ(c);
  if (!r.err.ok()) {
    std::fprintf(stderr, "NewMQ: %s\n", r.err.Text().c_str());
    return 1;
  }
  std::shared_ptr<framework::mq::MQ> client = r.client;
  if (null_mq) client = std::make_shared<NullMQ>();
  framework::PointWriter writer(client, "proj", 60s, std::make_shared<framework::state::DeviceTables>());

  // Five numeric data points, two with rules (rounding and a plain range).
  Point p;
  p.Table = "t1";
  p.ID = "dev-0001";
  for (int i = 0; i < nfields; ++i) {
    framework::entity::Tag tag;
    tag.ID = "tag" + std::to_string(i);
    if (i == 1) tag.Fixed = 2;
    if (i == 2) {
      tag.Range = framework::entity::Range{};
      tag.Range->MinValue = 0;
      tag.Range->MaxValue = 1000;
      tag.Range->Active = framework::entity::kActiveBoundary;
    }
    p.Fields.push_back(Field{tag, framework::numberx::Value(0.0)});
  }

  long failed = 0;
  auto start = std::chrono::steady_clock::now();
  for (long n = 0; n < points; ++n) {
    for (int i = 0; i < nfields; ++i) {
      p.Fields[static_cast<size_t>(i)].Value = framework::numberx::Value(n * 0.5 + i);
    }
    if (!writer.WritePoints(common::Context(), p).ok()) failed++;
  }
  auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // Wait for the subscriber until it has every point or nothing arrived for
  // five seconds (the broker dropped the rest).
  auto last_arrival = std::chrono::steady_clock::now();
  long seen = sub.received();
  while (subscribe && sub.received() < points - failed &&
         std::chrono::steady_clock::now() - last_arrival < 5s) {
    std::this_thread::sleep_for(1ms);
    if (long now_seen = sub.received(); now_seen != seen) {
      seen = now_seen;
      last_arrival = std::chrono::steady_clock::now();
    }
  }
  if (sub.received() >= points - failed) last_arrival = std::chrono::steady_clock::now();
  auto delivered = std::chrono::duration<double>(last_arrival - start).count();
  // rate: WritePoints calls per second on the publishing thread;
  // delivered_rate: points received per second until the last one arrived.
  std::printf(
      "points=%ld fields=%d seconds=%.3f rate=%.0f points/s failed=%ld received=%ld "
      "delivered_rate=%.0f points/s\n",
      points, nfields, elapsed, static_cast<double>(points) / elapsed, failed, sub.received(),
      subscribe ? static_cast<double>(sub.received()) / delivered : 0.0);
  if (subscribe) {
    auto [topic, payload] = sub.last();
    std::printf("sample topic=%s payload=%s\n", topic.c_str(), payload.c_str());
  }
  r.clean();
  sub.Stop();
  return failed == 0 && (!subscribe || sub.received() == points) ? 0 : 1;
}
