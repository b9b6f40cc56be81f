// The loopback HTTP server of vantor-devsim that stands in for the gateways'
// own HTTP interfaces, the addresses the example command scripts send to:
//   POST /api/notify     {"serialNo","gateway","device","command"}: with a
//                        command object the gateway applies it at once and
//                        answers {"applied":true,"state","result"}; without
//                        one it answers {"applied":false,...} and posts a
//                        second later to collect the command the driver
//                        keeps for it
//   POST /cgi-bin/relay  form meter=..&action=open|close&serial=..: answers
//                        "OK <meter> ..." as text
// Every exchange is printed. Each connection is served on a thread of its
// own until `Stop`.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "vantor_devsim/gateway.h"
#include "vantor_devsim/printer.h"

namespace vantor::tools::devsim {

class GatewayServer {
 public:
  GatewayServer(std::vector<Gateway*> gateways, Printer& printer, std::string host, int port);
  ~GatewayServer();
  // False (with `error`) when the address cannot be bound.
  bool Start(std::string& error);
  void Stop();
  int port() const { return port_; }

 private:
  struct Answer {
    int status = 200;
    std::string content_type;
    std::string body;
    Exchange exchange;
  };
  void Accept();
  void Serve(std::shared_ptr<boost::asio::ip::tcp::socket> sock);
  Answer Notify(const std::string& body);
  Answer Relay(const std::string& body);

  const std::vector<Gateway*> gateways_;
  Printer& printer_;
  std::string host_;
  int port_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  std::atomic<bool> stopping_{false};
  std::thread accept_;
  std::mutex mu_;
  // A connection's thread, and whether it has finished (then joined by the
  // accepting thread, so that finished threads do not pile up).
  struct Conn {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Conn> conns_;                                           // guarded by mu_
  std::list<std::shared_ptr<boost::asio::ip::tcp::socket>> socks_;  // guarded by mu_
};

}  // namespace vantor::tools::devsim
