// A simulated gateway of vantor-devsim: the devices of one table behind one
// gateway name, posting their values to the driver's route of that table on
// a thread of its own, one request per period, over one keep-alive
// connection. It acts on the commands the driver sends it (through the
// loopback server, see server.h) and on the commands the driver's answers to
// its posts hand it (the deferred path), and reports their outcome with its
// next post. Public methods may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "common/json.h"
#include "vantor_devsim/devices.h"
#include "vantor_devsim/printer.h"

namespace vantor::tools::devsim {

// A command's outcome as the gateway reports it.
struct Outcome {
  std::string state;  // "success" or "failure"
  std::string result;
};

class Gateway {
 public:
  // `devices` are this gateway's share of the table's devices; posts go to
  // 127.0.0.1:`driver_port` (or `driver_host`) every `period`.
  Gateway(std::string name, const SimTable& table, std::vector<SimDevice> devices,
          std::string driver_host, int driver_port, std::chrono::milliseconds period, unsigned seed,
          Printer& printer);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  void Start();
  void Stop();

  const std::string& name() const { return name_; }
  const std::string& table() const { return table_.id; }
  const Profile& profile() const { return table_.profile; }
  bool HasDevice(const std::string& custom_id) const;

  // Applies a command the driver delivered directly ({"name", "interval",
  // ...}) and returns its outcome.
  Outcome Apply(const common::Json& command);
  // Makes the gateway post at once.
  void Wake();
  // Makes the gateway post `delay` from now (sooner when its period ends
  // first): a notified gateway comes by a moment later to collect.
  void WakeAfter(std::chrono::milliseconds delay);
  // Opens or closes the relay of meter `custom_id`; the answer text, or
  // nullopt when the gateway has no such device.
  std::optional<std::string> Relay(const std::string& custom_id, const std::string& action);

 private:
  void Loop(std::stop_token stop);
  // One post with the current values and the outcomes waiting to be
  // reported; collects a command from the answer.
  void PostOnce(std::stop_token stop);
  std::string Body();  // requires mu_
  // Sends one request on the keep-alive connection (connecting first when
  // needed); the status and body, or an error text.
  bool Send(const std::string& target, const std::string& body, int& status, std::string& answer,
            std::string& error, std::stop_token stop);
  void CloseConnection();

  const std::string name_;
  const SimTable table_;  // the table's route and profile (its devices are in devices_)
  const std::string target_;
  const std::string driver_host_;
  const int driver_port_;
  Printer& printer_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<SimDevice> devices_;                                // guarded by mu_
  std::mt19937 rng_;                                              // guarded by mu_
  std::chrono::milliseconds period_;                              // guarded by mu_
  bool wake_ = false;                                             // guarded by mu_
  std::optional<std::chrono::steady_clock::time_point> wake_at_;  // guarded by mu_
  bool rescheduled_ = false;            // guarded by mu_: wake_at_ changed
  std::vector<common::Json> outcomes_;  // guarded by mu_: reported with the next post
  int fd_ = -1;                         // guarded by mu_: the connection's descriptor
  // The keep-alive connection to the driver, used by the posting thread only
  // (a stop request shuts its descriptor down through fd_).
  boost::asio::io_context ioc_;
  std::optional<boost::asio::ip::tcp::socket> sock_;
  boost::beast::flat_buffer buf_;
  std::jthread thread_;
};

}  // namespace vantor::tools::devsim
