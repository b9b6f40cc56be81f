/*
 * Builds the bytes of one HTTP answer at the end of a caller's buffer. AppendAnswer writes the
 * status line, filters and copies the handler's fields, adds the ones the server is responsible
 * for, then a blank line and the body; AppendPlainAnswer does the same for a fixed text with the
 * same small helpers. AnswerFraming carries the request's version and the connection's fate, and
 * AppendAnswer may turn its keep_alive off. The caller should therefore read keep_alive after the
 * call, not before.
 */
#include "driver/http/response.h"

#include <time.h>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <cctype>
#include <charconv>

#include "logger/logger.h"

namespace vantor::driver {

namespace beast_http = boost::beast::http;

namespace {

// The longest header name or value an answer carries (what a header field
// of the request parser holds as well).
constexpr size_t kFieldMax = 65535 - 2;

// The Date value of this second, formatted once per second and thread.
std::string_view HttpDate() {
  // The returned view points into this thread's buffer, which a call in a later second overwrites,
  // so it should be copied at once, as AppendField does. Starting `last` at -1 makes the first
  // call format the date.
  thread_local time_t last = -1;
  thread_local char buf[64];
  thread_local size_t len = 0;
  const time_t now = ::time(nullptr);
  if (now != last) {
    struct tm tm;
    ::gmtime_r(&now, &tm);
    len = ::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return std::string_view(buf, len);
}

void AppendStatusLine(std::string& out, unsigned version, int status) {
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), status);
  out.append(digits, end);
  out.push_back(' ');
  const auto reason =
      beast_http::obsolete_reason(beast_http::int_to_status(static_cast<unsigned>(status)));
  out.append(reason.data(), reason.size());
  out.append("\r\n");
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

void AppendLength(std::string& out, size_t length) {
  char digits[24];
  // 24 characters are enough, as a 64-bit length has at most 20 digits.
  auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), length);
  AppendField(out, "Content-Length", std::string_view(digits, static_cast<size_t>(end - digits)));
}

void AppendConnection(std::string& out, const AnswerFraming& framing) {
  // Only a departure from the version's default is written: HTTP/1.0 closes unless told otherwise,
  // HTTP/1.1 stays open unless told otherwise.
  if (framing.version == 10) {
    if (framing.keep_alive) AppendField(out, "Connection", "keep-alive");
  } else if (!framing.keep_alive) {
    AppendField(out, "Connection", "close");
  }
}

// Whether a Connection value lists the token "close".
bool ListsClose(std::string_view value) {
  size_t start = 0;
  // The comparison includes the size itself, so an empty value or one ending in a comma yields a
  // last empty token and then stops. In "keep-alive, Close" the second token matches after its
  // blank is trimmed, whatever its case.
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    std::string_view token = value.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
      token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (boost::beast::iequals(token, "close")) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

// The result views either `s` or `keep`, so both must outlive its use. A longer text is cut to 256
// bytes plus three dots.
std::string_view Shorten(std::string_view s, std::string& keep) {
  if (s.size() <= 256) return s;
  keep.assign(s.substr(0, 256));
  keep.append("...");
  return keep;
}

}  // namespace

std::string_view SniffContentType(std::string_view body) {
  size_t i = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' ||
                             body[i] == '\r' || body[i] == '\f')) {
    ++i;
  }
  std::string_view rest = body.substr(i);
  // Only the body's side is lowered, so the patterns passed in must be lower case already.
  auto starts_ci = [&](std::string_view p) {
    if (rest.size() < p.size()) return false;
    for (size_t k = 0; k < p.size(); ++k) {
      if (std::tolower(static_cast<unsigned char>(rest[k])) != p[k]) return false;
    }
    return true;
  };
  for (std::string_view p :
       {"<!doctype html", "<html", "<head", "<body", "<script", "<title", "<div", "<table", "<p",
        "<br", "<h1", "<a", "<iframe", "<style", "<font", "<b", "<!--"}) {
    if (starts_ci(p)) {
      size_t n = p.size();
      // A tag name must end in a blank or ">", so "<b" does not match "<bar>". The comment opener
      // "<!--" needs no such end.
      if (p == "<!--" || (rest.size() > n && (rest[n] == ' ' || rest[n] == '>'))) {
        return "text/html; charset=utf-8";
      }
    }
  }
  if (starts_ci("<?xml")) return "text/xml; charset=utf-8";
  if (rest.substr(0, 5) == "%PDF-") return "application/pdf";
  // Looks at the first 512 bytes of the whole body, leading blanks included. Tab, line feed, form
  // feed, carriage return and escape (0x1B) do not count as binary; an empty body ends up as plain
  // text.
  for (unsigned char c : body.substr(0, 512)) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

common::Error AppendAnswer(std::string& out, ResponseWriter& w, AnswerFraming& framing,
                           std::string_view remote, std::string_view target) {
  // Remembers where this answer begins, so that an oversized field can cut the buffer back to it
  // and leave earlier answers in place.
  const size_t start = out.size();
  int status = w.status();
  // Keeps the status line at three digits: a handler's 42 or 1000 is sent as 500.
  if (status < 100 || status > 999) status = 500;
  AppendStatusLine(out, framing.version, status);
  bool has_date = false;
  bool has_type = false;
  for (const auto& [name, values] : w.Header()) {
    if (!ValidHeaderFieldName(name)) {
      // Names come from device input through scripts: one that is no HTTP
      // token would break the answer's framing.
      std::string keep;
      logger::Warnf("处理请求: 客户端=%s. 响应头名称无效, 已忽略, %q, %s", remote, name,
                    Shorten(target, keep));
      continue;
    }
    // These are dropped because the length is written below from the real body; a second,
    // differing length would leave the client unsure where the answer ends. Names are compared
    // without case, since a handler may have used any spelling as the key.
    if (boost::beast::iequals(name, "Content-Length") ||
        boost::beast::iequals(name, "Transfer-Encoding"))
      continue;
    if (boost::beast::iequals(name, "Connection")) {
      for (const auto& v : values) {
        if (ListsClose(v)) framing.keep_alive = false;
      }
      continue;
    }
    if (name.size() > kFieldMax) {
      out.resize(start);
      return common::Error("field name too large");
    }
    // The name alone counts, even with an empty list of values: such an entry sends no line and
    // also keeps the default from being added.
    has_date = has_date || boost::beast::iequals(name, "Date");
    has_type = has_type || boost::beast::iequals(name, "Content-Type");
    // Each value gets a line of its own, so two Set-Cookie values become two fields.
    for (const auto& v : values) {
      if (v.size() > kFieldMax) {
        out.resize(start);
        return common::Error("field value too large");
      }
      out.append(name);
      out.append(": ");
      const size_t at = out.size();
      out.append(v);
      // A line break in a value would start header lines of the device's
      // choosing.
      for (size_t k = at; k < out.size(); ++k) {
        if (out[k] == '\r' || out[k] == '\n') out[k] = ' ';
      }
      out.append("\r\n");
    }
  }
  if (!has_date) AppendField(out, "Date", HttpDate());
  const bool bodyless = status < 200 || status == 204 || status == 304;
  const std::string& body = w.body();
  if (!bodyless && !body.empty() && !has_type) {
    AppendField(out, "Content-Type", SniffContentType(body));
  }
  // An interim status is all the device gets: it must not wait for more.
  if (status < 200) framing.keep_alive = false;
  // A HEAD answer still states the length of the body that is left out at the end. An answer whose
  // status allows no body gets neither a length nor a body, even if the writer holds text.
  if (!bodyless) AppendLength(out, body.size());
  // Must come after the last change to keep_alive, or the field could contradict what the caller
  // then does with the connection.
  AppendConnection(out, framing);
  out.append("\r\n");
  if (!bodyless && !framing.head) out.append(body);
  return {};
}

void AppendPlainAnswer(std::string& out, int status, std::string_view text, unsigned version) {
  // Any version other than 10 is answered as HTTP/1.1. keep_alive is false, so 1.1 gets
  // "Connection: close" while 1.0 needs no field; closing the connection is left to the caller.
  AnswerFraming framing{version == 10 ? 10u : 11u, false, false};
  AppendStatusLine(out, framing.version, status);
  AppendField(out, "Content-Type", "text/plain; charset=utf-8");
  AppendField(out, "Date", HttpDate());
  AppendLength(out, text.size());
  AppendConnection(out, framing);
  out.append("\r\n");
  out.append(text);
}

}  // namespace vantor::driver
