/*
 * Runs handlers so that an exception becomes a result value, and decodes the text parts of a
 * request: header names, query, cookies and percent-escapes. On the default path ServeAsync posts
 * a job to the pool, the job calls ServeGuarded, and the filled writer goes to the reply together
 * with the outcome; a refused job is answered through Overloaded instead. The parsers keep no
 * state between calls and share the small byte tests in the unnamed namespace. A malformed query
 * pair or cookie is dropped by itself, so the rest of the input still counts.
 */
#include "driver/http/message.h"

#include <cctype>
#include <exception>
#include <memory>

#include "common/utf8.h"
#include "driver/http/work_pool.h"
#include "logger/logger.h"

namespace vantor::driver {

common::Printable HttpRequest::ToPrintable() const {
  return common::PrintRecordBuilder()
      .Pointer()
      .Field("Method", Method)
      .Field("URL", RequestURI)
      .Field("Proto", Proto)
      .Field("Header", Header)
      .Field("ContentLength", ContentLength)
      .Field("Host", Host)
      .Field("RemoteAddr", RemoteAddr)
      .Field("RequestURI", RequestURI)
      .Build();
}

const common::Error& ErrBodyNotAllowed() {
  static const common::Error e("http: request method or response status code does not allow body");
  return e;
}

common::Error ResponseWriter::Write(std::string_view b) {
  // Does nothing when a status is already set, so an earlier WriteHeader(404) stays and the check
  // below sees 404.
  WriteHeader(200);
  if (status_ < 200 || status_ == 204 || status_ == 304) return ErrBodyNotAllowed();
  body_.append(b);
  return {};
}

Dispatched ServeGuarded(HttpHandler& h, ResponseWriter& w, HttpRequest& r) {
  try {
    h.ServeHTTP(w, r);
    return Dispatched::kServed;
  } catch (const std::exception& e) {
    // Throws away what the handler had set before it threw, so no half-built answer gets out. The
    // text goes in through mutable_body, which sets no status: status() then reads 200, and the
    // returned kFault is what marks the failure.
    w = ResponseWriter();
    w.mutable_body() = e.what();
  } catch (...) {
    w = ResponseWriter();
    w.mutable_body() = "unknown fault";
  }
  return Dispatched::kFault;
}

ResponseWriter RetryLater(int status, std::string_view text, int64_t retry_after_seconds) {
  ResponseWriter w;
  w.Header()["Content-Type"] = {"text/plain; charset=utf-8"};
  w.Header()["Retry-After"] = {std::to_string(retry_after_seconds)};
  w.WriteHeader(status);
  (void)w.Write(text);  // 429 and 503 carry a body: nothing to refuse
  return w;
}

ResponseWriter Overloaded(const HttpRequest& r, int retry_after_seconds) {
  logger::Warnf("处理请求: 客户端=%s. 请求处理繁忙, 排队已满, %s %s", r.RemoteAddr, r.Method,
                r.RequestURI);
  return RetryLater(503, "503 Service Unavailable", retry_after_seconds);
}

void HttpHandler::ServeAsync(HttpRequest r, WorkPool& work, Reply reply) {
  // The request and the reply travel with the job; when the pool refuses it
  // they are still here to answer with.
  auto job = std::make_shared<std::pair<HttpRequest, Reply>>(std::move(r), std::move(reply));
  // The job holds a bare `this`, so the handler must stay alive until the job has run. The shared
  // pair lets the job and the refusal branch below reach the same request and reply.
  bool posted = work.TryPost([this, job] {
    ResponseWriter w;
    Dispatched how = ServeGuarded(*this, w, job->first);
    job->second(std::move(w), how);
  });
  // Counts as kServed because a complete 503 is in the writer; kFault is for a handler that threw.
  if (!posted) job->second(Overloaded(job->first), Dispatched::kServed);
}

namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= 0x80 || c <= 0x20 || c == 0x7f) return false;
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
    case '{':
    case '}':
      return false;
    default:
      return true;
  }
}

// Gives -1 for anything that is no hex digit; Unescape tests for that before it combines two
// digits.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lets spaces and commas through, but no control or non-ASCII bytes. The quote is refused too, so
// ParseCookies has to strip a surrounding pair before it tests the value.
bool ValidCookieValueByte(unsigned char b) {
  return 0x20 <= b && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

}  // namespace

bool ValidHeaderFieldName(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view s) {
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return std::string(s);
  }
  std::string out(s);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    // Only "-" makes the next letter upper case; a digit uses up that state as a letter does, so
    // "x-3d-TYPE" becomes "X-3d-Type".
    upper = c == '-';
  }
  return out;
}

bool Unescape(std::string_view s, bool plus_as_space, std::string& out) {
  // Cleared before `s` is read, so `s` must not be a view of `out`. After a failure `out` holds
  // the part decoded so far.
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside `s`: in "%4", i + 2 equals the size 2 and the escape is
      // refused. "%41" gives 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= s.size()) return false;
      int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view raw) {
  std::map<std::string, std::vector<std::string>> out;
  while (!raw.empty()) {
    // Splitting comes before decoding, so an escaped "&" or "=" stays inside its name or value.
    // "a=1&a=2&b" gives "a" the values "1" and "2", and "b" one empty value.
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view k = pair, v;
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      k = pair.substr(0, eq);
      v = pair.substr(eq + 1);
    }
    std::string key, value;
    if (!Unescape(k, true, key) || !Unescape(v, true, value)) continue;
    out[key].push_back(std::move(value));
  }
  return out;
}

std::map<std::string, std::string> ParseCookies(const HttpHeader& header) {
  std::map<std::string, std::string> out;
  // The lookup is exact, so the map must hold the name in canonical form.
  auto it = header.find("Cookie");
  if (it == header.end()) return out;
  for (const std::string& line : it->second) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = common::TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (part.empty()) continue;
      std::string_view name = part, val;
      if (size_t eq = part.find('='); eq != std::string_view::npos) {
        name = part.substr(0, eq);
        val = part.substr(eq + 1);
      }
      bool ok = !name.empty();
      for (unsigned char c : name) ok = ok && IsTokenChar(c);
      if (!ok) continue;
      // A lone quote is too short to be a pair; it stays in the value and fails the test below.
      if (val.size() > 1 && val.front() == '"' && val.back() == '"') {
        val = val.substr(1, val.size() - 2);
      }
      for (unsigned char c : val) ok = ok && ValidCookieValueByte(c);
      if (!ok) continue;
      out[std::string(name)] = std::string(val);
    }
  }
  return out;
}

std::string EscapePath(std::string_view p) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(p.size());
  for (unsigned char c : p) {
    // Slashes are kept, so a whole path can be passed. "%" is itself encoded, so the input must be
    // a decoded path, or its escapes would be encoded twice. A space (0x20) becomes "%20", one
    // digit from each half of the byte.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' ||
        c == '+' || c == ',' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace vantor::driver
