/*
 * Turns the text of a raw HTTP request into a SampleRequest by walking it once with a shared
 * position. NextLine moves that position through the request line and the headers, so that after
 * the blank line it marks the first body byte. The headers then decide how the body is taken:
 * decoded from chunks, cut to a length, or kept whole. Malformed input comes back as an error that
 * quotes the offending text where there is some.
 */
#include "vantor_script/raw_request.h"

#include <cctype>
#include <cstdlib>

#include "common/format.h"

namespace vantor::tools {

namespace {

// Returns a view into the same characters, so the result lives no longer than its source. A
// carriage return is dropped at the end but not at the front.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter because tolower is undefined for negative values, which bytes above 0x7f
    // can have as plain char.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Reads one line (without its CRLF/LF) from `text` at `pos`.
bool NextLine(std::string_view text, size_t& pos, std::string_view& line) {
  // A final newline doesn't produce an extra empty line: "a\n" gives one line, "a\n\n" gives "a"
  // and then an empty one. A last line without a newline is still returned.
  if (pos >= text.size()) return false;
  size_t nl = text.find('\n', pos);
  size_t end = nl == std::string_view::npos ? text.size() : nl;
  line = text.substr(pos, end - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos = nl == std::string_view::npos ? text.size() : nl + 1;
  return true;
}

common::Result<std::string> Dechunk(std::string_view body) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    std::string_view line;
    if (!NextLine(body, pos, line)) return common::Error("分块请求体不完整");
    // The size is hexadecimal and anything from ';' on is a chunk extension that gets ignored:
    // "1a;x=1" means 26 bytes.
    std::string size_text(Trim(line.substr(0, line.find(';'))));
    char* end = nullptr;
    unsigned long n = std::strtoul(size_text.c_str(), &end, 16);
    if (size_text.empty() || *end != '\0') return common::Errorf("分块长度无效: %q", size_text);
    // The zero chunk ends the body; trailer lines after it are not read.
    if (n == 0) return out;
    if (pos + n > body.size()) return common::Error("分块请求体不完整");
    out.append(body.substr(pos, n));
    pos += n;
    std::string_view crlf;
    // Steps over the line break behind the chunk data. In "4\r\nWiki\r\n0\r\n" the data ends at 7,
    // this moves pos to 9, and the next round reads the size 0.
    NextLine(body, pos, crlf);
  }
}

}  // namespace

common::Result<std::pair<std::string, std::string>> ParseHeaderLine(std::string_view line) {
  // Splits at the first colon, so "Host: a:80" keeps "a:80" as its value.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return common::Errorf("请求头格式错误, 应为 'Name: value': %q", std::string(line));
  }
  std::string name(Trim(line.substr(0, colon)));
  for (char c : name) {
    if (c == ' ' || c == '\t' || static_cast<unsigned char>(c) < 0x21) {
      return common::Errorf("请求头名称无效: %q", name);
    }
  }
  return std::pair<std::string, std::string>(name, std::string(Trim(line.substr(colon + 1))));
}

common::Result<SampleRequest> ParseRawRequest(std::string_view text) {
  SampleRequest r;
  size_t pos = 0;
  std::string_view line;
  // Blank lines before the request line are tolerated.
  do {
    if (!NextLine(text, pos, line)) return common::Error("请求文件为空");
  } while (Trim(line).empty());
  std::string_view start = Trim(line);
  size_t a = start.find(' ');
  // For "POST /vantor HTTP/1.1" a is 4 and b is 12, which gives a target of 7 characters. Two
  // blanks after the method make the target empty, and the check below rejects it.
  size_t b = a == std::string_view::npos ? a : start.find(' ', a + 1);
  if (a == std::string_view::npos || b == std::string_view::npos) {
    return common::Errorf("请求行格式错误, 应为 'METHOD /path HTTP/1.1': %q", std::string(start));
  }
  r.Method = std::string(start.substr(0, a));
  r.Target = std::string(start.substr(a + 1, b - a - 1));
  r.Proto = std::string(Trim(start.substr(b + 1)));
  if (r.Proto != "HTTP/1.1" && r.Proto != "HTTP/1.0") {
    return common::Errorf("不支持的协议版本: %q", r.Proto);
  }
  if (r.Target.empty() || (r.Target[0] != '/' && r.Target != "*")) {
    return common::Errorf("请求目标应以 / 开头: %q", r.Target);
  }
  // Stays false when the text stops before a blank line; the body is then empty.
  bool ended = false;
  while (NextLine(text, pos, line)) {
    if (line.empty()) {
      ended = true;
      break;
    }
    auto h = ParseHeaderLine(line);
    VANTOR_RETURN_IF_ERROR(h);
    r.Headers.push_back(std::move(h.value()));
  }
  std::string_view body = ended ? text.substr(pos) : std::string_view();
  bool chunked = false;
  long long length = -1;
  // Chunked coding wins over a length, though Content-Length is still validated. The coding counts
  // just when it is the whole header value, so "gzip, chunked" isn't decoded.
  for (const auto& [k, v] : r.Headers) {
    if (IEquals(k, "Transfer-Encoding") && IEquals(Trim(v), "chunked")) chunked = true;
    if (IEquals(k, "Content-Length")) {
      char* end = nullptr;
      length = std::strtoll(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || length < 0)
        return common::Errorf("Content-Length 无效: %q", v);
    }
  }
  if (chunked) {
    auto d = Dechunk(body);
    VANTOR_RETURN_IF_ERROR(d);
    r.Body = std::move(d.value());
  } else if (length >= 0) {
    if (static_cast<size_t>(length) > body.size()) {
      return common::Errorf("请求体短于 Content-Length: %d < %d", body.size(), length);
    }
    // Drops what follows the stated length, such as the newline an editor adds: length 5 on
    // "hello\n" gives "hello".
    r.Body = std::string(body.substr(0, static_cast<size_t>(length)));
  } else {
    // With neither header the rest of the text is the body, final newline included.
    r.Body = std::string(body);
  }
  return r;
}

}  // namespace vantor::tools
