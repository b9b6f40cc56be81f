/*
 * Parsing adds up an unsigned nanosecond magnitude, one number and unit per loop pass, and applies
 * the sign last; formatting splits the magnitude back into units. Bad input ends parsing at once
 * with an error quoting the text, so no partial total is returned.
 */
#include "common/duration.h"

#include <cstdint>
#include <limits>

#include "common/format.h"

namespace vantor::common {

namespace {

Error Invalid(std::string_view orig) { return Error("time: invalid duration " + QuoteText(orig)); }

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already stripped, so "-0" and "+0" pass too; "00" still needs a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Invalid(orig);
  uint64_t total = 0;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Invalid(orig);
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested before the multiplication, because unsigned arithmetic would wrap silently.
      if (v > (kMax - (s[i] - '0')) / 10) overflow = true;
      v = v * 10 + (s[i] - '0');
      ++i;
    }
    if (overflow) return Invalid(orig);
    bool pre = i > 0;
    // Fraction.
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits past this bound are consumed but change neither frac nor scale, so a long
        // fraction loses precision instead of overflowing.
        if (frac < (uint64_t(1) << 62) / 10) {
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      post = i > start;
    }
    if (!pre && !post) return Invalid(orig);
    // The unit runs to the next digit or point: "1h30m" yields "h" and leaves "30m" for the next
    // pass.
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) {
      return Error("time: missing unit in duration " + QuoteText(orig));
    }
    uint64_t mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      mult = 1000;
    else if (unit == "ms")
      mult = 1000000;
    else if (unit == "s")
      mult = 1000000000;
    else if (unit == "m")
      mult = 60ULL * 1000000000;
    else if (unit == "h")
      mult = 3600ULL * 1000000000;
    else
      return Error("time: unknown unit " + QuoteText(unit) + " in duration " + QuoteText(orig));
    if (v > kMax / mult) return Invalid(orig);
    v *= mult;
    if (frac > 0) {
      // For "1.5h", frac 5 and scale 10 add 1.8e12 to the 3.6e12 in v. The cast truncates, so
      // "0.5ns" gives 0.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(mult) / scale));
      if (v > kMax) return Invalid(orig);
    }
    // Both addends are at most kMax, so the sum cannot wrap before the check.
    total += v;
    if (total > kMax) return Invalid(orig);
    s.remove_prefix(u);
  }
  int64_t r = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(neg ? -r : r);
}

namespace {

// Appends v/10^prec with trailing zeros of the fraction removed.
void AppendFrac(std::string& out, uint64_t v, int prec) {
  std::string digits = std::to_string(v);
  // Pads to prec + 1 digits so the integer part is never empty: 500000000 with prec 9 gives "0.5".
  if (static_cast<int>(digits.size()) <= prec) digits.insert(0, prec - digits.size() + 1, '0');
  std::string ip = digits.substr(0, digits.size() - prec);
  std::string fp = digits.substr(digits.size() - prec);
  while (!fp.empty() && fp.back() == '0') fp.pop_back();
  out += ip;
  if (!fp.empty()) out += "." + fp;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Unsigned negation also covers the minimum int64_t, whose magnitude has no signed form.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (neg) out.push_back('-');
  if (u < 1000000000ULL) {
    if (u < 1000) {
      out += std::to_string(u) + "ns";
    } else if (u < 1000000) {
      AppendFrac(out, u, 3);
      out += "\xC2\xB5s";
    } else {
      AppendFrac(out, u, 6);
      out += "ms";
    }
    return out;
  }
  uint64_t h = u / 3600000000000ULL;
  u -= h * 3600000000000ULL;
  uint64_t m = u / 60000000000ULL;
  u -= m * 60000000000ULL;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  // Written even when zero: one hour reads "1h0m0s".
  AppendFrac(out, u, 9);
  out += "s";
  return out;
}

}  // namespace vantor::common
