// One line per exchange of vantor-devsim on standard output: a data post of a
// gateway and the driver's answer, or a command the driver sent to a gateway
// and the gateway's answer. Text for people, or one JSON object per line
// (--json). Safe for concurrent use; each line is written whole and flushed.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace vantor::tools::devsim {

struct Exchange {
  std::string kind;  // "post": gateway -> driver; "command": driver -> gateway
  std::string gateway;
  std::string table;
  std::string method;
  std::string url;
  std::string request;   // body sent
  int status = 0;        // 0: no answer
  std::string response;  // body answered
  std::string note;      // what the gateway made of it (a command applied, collected, ...)
  std::string error;     // the exchange failed (no connection, ...)
};

class Printer {
 public:
  Printer(bool json, std::FILE* out) : json_(json), out_(out) {}
  void Print(const Exchange& e);

 private:
  bool json_;
  std::FILE* out_;
  std::mutex mu_;  // one line at a time
};

}  // namespace vantor::tools::devsim
