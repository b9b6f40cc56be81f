/*
 * Turns each exchange into a single output line, either a JSON object or readable text with
 * shortened bodies. The line is put together from the caller's data without a lock, and the mutex
 * is held only for writing and flushing, so lines from several gateway threads do not mix.
 */
#include "vantor_devsim/printer.h"

#include <chrono>
#include <ctime>

#include "common/json.h"

namespace vantor::tools::devsim {

namespace {

// The local time of day with milliseconds, or the full UTC time (JSON).
std::string Now(bool iso) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  char buf[40];
  if (iso) {
    gmtime_r(&t, &tm);
    std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
    // Adding 1000 and dropping the first digit pads to three places: 7 becomes "1007" and then
    // "007".
    return std::string(buf) + "." + std::to_string(1000 + ms).substr(1) + "Z";
  }
  localtime_r(&t, &tm);
  std::strftime(buf, sizeof(buf), "%H:%M:%S", &tm);
  return std::string(buf) + "." + std::to_string(1000 + ms).substr(1);
}

// A body as JSON when it is JSON, else as its text.
common::Json BodyValue(const std::string& body) {
  common::Json v = common::Json::parse(body, nullptr, false);
  // Text that does not parse, an empty body included, is returned as a JSON string, so the field
  // is always present.
  if (v.is_discarded()) return body;
  return v;
}

// A body on one line, cut at `max` bytes (on a UTF-8 character boundary).
std::string Short(const std::string& body, size_t max = 160) {
  std::string s;
  for (char c : body) s += (c == '\n' || c == '\r') ? ' ' : c;
  if (s.size() <= max) return s;
  // Steps back while the byte at the cut continues a character: if a three-byte character starts
  // at 159, the cut moves from 160 to 159 and the character is left out whole.
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut) + "...";
}

}  // namespace

void Printer::Print(const Exchange& e) {
  std::string line;
  if (json_) {
    common::Json j = {{"time", Now(true)},
                      {"kind", e.kind},
                      {"gateway", e.gateway},
                      {"table", e.table},
                      {"method", e.method},
                      {"url", e.url},
                      {"request", BodyValue(e.request)}};
    // A status of 0 stands for an exchange without an answer, so both fields are left out.
    if (e.status != 0) {
      j["status"] = e.status;
      j["response"] = BodyValue(e.response);
    }
    if (!e.note.empty()) j["note"] = e.note;
    if (!e.error.empty()) j["error"] = e.error;
    // Invalid UTF-8 in a body is replaced; the default handler would throw and the line would be
    // lost.
    line = j.dump(-1, ' ', false, common::Json::error_handler_t::replace);
  } else {
    line = Now(false) + "  " + e.gateway + "  " + (e.kind == "post" ? "-> " : "<- ") + e.method +
           " " + e.url + "  " + Short(e.request);
    if (!e.error.empty()) {
      line += "  failed: " + e.error;
    } else {
      line += "  => " + std::to_string(e.status) + " " + Short(e.response);
    }
    if (!e.note.empty()) line += "  [" + e.note + "]";
  }
  std::lock_guard lock(mu_);
  std::fprintf(out_, "%s\n", line.c_str());
  // Flushed per line so that a program reading through a pipe sees each exchange at once.
  std::fflush(out_);
}

}  // namespace vantor::tools::devsim
