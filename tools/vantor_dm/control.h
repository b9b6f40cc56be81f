// The loopback HTTP/JSON control endpoint of vantor-dm (routes in README).
// Serves each connection on a thread of its own until `Stop`.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio.hpp>

#include "vantor_dm/peer.h"

namespace vantor::tools::dm {

class Control {
 public:
  Control(Peer& peer, const std::string& host, int port);
  ~Control();
  // False (with `error`) when the address cannot be bound.
  bool Start(std::string& error);
  void Stop();
  int port() const { return port_; }

 private:
  void Accept();
  void Serve(boost::asio::ip::tcp::socket sock);

  Peer& peer_;
  std::string host_;
  int port_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  std::atomic<bool> stopping_{false};
  std::thread accept_;
  std::mutex mu_;
  std::list<std::thread> conns_;                                    // guarded by mu_
  std::list<std::shared_ptr<boost::asio::ip::tcp::socket>> socks_;  // guarded by mu_
};

}  // namespace vantor::tools::dm
