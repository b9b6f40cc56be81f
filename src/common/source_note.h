// The place in a script's source that an error points at: the script's
// name, the line and column, and that line's text. Errors of script runs and
// compilations carry it as their detail (`Error::WithDetail`); where such an
// error is printed with %+v, the line follows the error's text with a caret
// under the column, so that a log line shows what went wrong where. The
// error's own text (what a device gets as an answer) stays without it.
#pragma once

#include <string>
#include <string_view>

namespace vantor::common {

struct SourceNote {
  std::string name;    // the script's name ("script", "command")
  int line = 0;        // 1-based
  int column = 0;      // 1-based, in characters
  std::string source;  // the whole line, as in the script

  // Two lines: the source line (cut at kMaxShown characters around the
  // column) after its number, and a caret under the column:
  //     4 | function handler(ctx, req) {{
  //       |                             ^
  std::string Render() const;

  static constexpr size_t kMaxShown = 200;
};

}  // namespace vantor::common
