#include "common/source_note.h"

#include <cstdint>
#include <vector>

#include "common/utf8.h"

namespace vantor::common {

std::string SourceNote::Render() const {
  // The line as characters, each kept as its bytes.
  std::vector<std::string_view> chars;
  std::string_view rest = source;
  while (!rest.empty()) {
    uint32_t rune = 0;
    size_t n = DecodeRune(rest, &rune);
    if (n == 0) n = 1;
    chars.push_back(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  while (!chars.empty() && (chars.back() == "\r" || chars.back() == "\n")) chars.pop_back();
  size_t col = column > 0 ? static_cast<size_t>(column - 1) : 0;
  if (col > chars.size()) col = chars.size();
  // A long line is shown as the window of kMaxShown characters that holds
  // the column, a quarter of it before the column where there is room.
  size_t begin = 0;
  if (chars.size() > kMaxShown && col > kMaxShown / 4) {
    begin = std::min(col - kMaxShown / 4, chars.size() - kMaxShown);
  }
  size_t end = std::min(chars.size(), begin + kMaxShown);
  std::string number = std::to_string(line);
  std::string gutter(number.size(), ' ');
  std::string text, caret;
  if (begin > 0) {
    text += "...";
    caret += "   ";
  }
  for (size_t i = begin; i < end; ++i) {
    text += chars[i];
    // Tabs stay tabs under the line, so the caret lines up in any viewer.
    if (i < col) caret += chars[i] == "\t" ? "\t" : " ";
  }
  if (end < chars.size()) text += "...";
  caret += "^";
  return "    " + number + " | " + text + "\n    " + gutter + " | " + caret;
}

}  // namespace vantor::common
