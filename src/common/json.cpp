/*
 * Writes JSON by appending to a caller's string, and reads it through nlohmann::json with the
 * library's failures turned into Error values. Both EncodeJSON overloads run one recursive
 * template, which sends strings and object keys through AppendJSONString and floats through
 * AppendJSONFloat; a false from the float writer travels up the recursion and becomes the encoding
 * error. For decoding, FindKey and the JsonRecordReader constructor supply what the header's Field
 * template works on, and TypeError words the mismatches. No mutable state is shared between calls.
 */
#include "common/json.h"

#include <cmath>

#include "common/format.h"
#include "common/utf8.h"

namespace vantor::common {

// Bytes that need no escape are copied in stretches: `start` is the first byte not yet written and
// `i` the scan position. Each escape first flushes [start, i), then moves `start` past the bytes
// it replaced; forgetting either step would lose or repeat text.
void AppendJSONString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  size_t start = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
      }
      ++i;
      start = i;
      continue;
    }
    uint32_t r;
    size_t n = DecodeRune(s.substr(i), &r);
    if (n == 0) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    // Valid in JSON strings, but older JavaScript takes both as line ends inside a string literal.
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    // Other valid multi-byte runes stay in the pending stretch and are copied unescaped.
    i += n;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

bool AppendJSONFloat(std::string& out, double v, bool is_float32) {
  if (std::isnan(v) || std::isinf(v)) return false;
  double a = std::fabs(v);
  bool exp_form = false;
  // Zero is kept out of the test, as it would count as below 1e-6 and come out in exponent form.
  if (a != 0) {
    if (is_float32) {
      // A float32 is compared with float limits: 1e-6f widened to double is slightly less than
      // 1e-6 and would wrongly take the exponent form.
      float f = static_cast<float>(a);
      exp_form = f < 1e-6f || f >= 1e21f;
    } else {
      exp_form = a < 1e-6 || a >= 1e21;
    }
  }
  if (!exp_form) {
    out += FormatFloatShortestF(v, is_float32);
    return true;
  }
  ShortestDecimal d = ShortestDigits(v, is_float32);
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1, std::string::npos);
  }
  // `point` counts the digits before the decimal point, while the text above puts just one there:
  // digits "15" with point 22 give 1.5e+21. The exponent is not padded, so 1e-7 keeps one digit.
  int exp = d.point - 1;
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  out += std::to_string(exp < 0 ? -exp : exp);
  return true;
}

namespace {

template <class J>
bool Encode(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return true;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return true;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return true;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return true;
    case nlohmann::json::value_t::number_float:
      return AppendJSONFloat(out, v.template get<double>());
    case nlohmann::json::value_t::string:
      AppendJSONString(out, v.template get_ref<const std::string&>());
      return true;
    case nlohmann::json::value_t::binary: {
      // Bytes travel as base64 text.
      static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      const auto& b = v.get_binary();
      out.push_back('"');
      size_t i = 0;
      // Three bytes make 24 bits, cut into four 6-bit digits; the top one needs no mask. Bytes 4d
      // 61 6e give TWFu. An empty value skips the loop and both tails, leaving just the quotes.
      for (; i + 2 < b.size(); i += 3) {
        uint32_t n = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
        out.push_back(b64[n >> 18]);
        out.push_back(b64[(n >> 12) & 63]);
        out.push_back(b64[(n >> 6) & 63]);
        out.push_back(b64[n & 63]);
      }
      // The tail is padded to four characters: one byte left fills two digits (4d gives TQ==), two
      // bytes fill three.
      if (i + 1 == b.size()) {
        uint32_t n = b[i] << 16;
        out.push_back(b64[n >> 18]);
        out.push_back(b64[(n >> 12) & 63]);
        out += "==";
      } else if (i + 2 == b.size()) {
        uint32_t n = (b[i] << 16) | (b[i + 1] << 8);
        out.push_back(b64[n >> 18]);
        out.push_back(b64[(n >> 12) & 63]);
        out.push_back(b64[(n >> 6) & 63]);
        out.push_back('=');
      }
      out.push_back('"');
      return true;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& x : v) {
        if (!first) out.push_back(',');
        first = false;
        // A failure leaves half-written text in `out`; EncodeJSON drops it with its local string.
        if (!Encode(out, x)) return false;
      }
      out.push_back(']');
      return true;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSONString(out, it.key());
        out.push_back(':');
        if (!Encode(out, it.value())) return false;
      }
      out.push_back('}');
      return true;
    }
  }
  return true;
}

}  // namespace

Result<std::string> EncodeJSON(const Json& v) {
  std::string out;
  // Floats are the sole source of false in Encode, so this one message fits each failure.
  if (!Encode(out, v)) return Error("json: unsupported value: NaN or Inf");
  return out;
}

Result<std::string> EncodeJSON(const OrderedJson& v) {
  std::string out;
  if (!Encode(out, v)) return Error("json: unsupported value: NaN or Inf");
  return out;
}

Result<Json> ParseJSON(std::string_view text) {
  // With exceptions off, a failure yields a discarded value. The text is parsed a second time only
  // then, to get the position from the exception.
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) {
    // Name the first offending position the way a strict parser reports it.
    try {
      Json probe = Json::parse(text.begin(), text.end());
      (void)probe;
    } catch (const nlohmann::json::parse_error& e) {
      if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        return Error("unexpected end of JSON input");
      }
      return Error(Sprintf("invalid JSON at byte %d", static_cast<int64_t>(e.byte)));
    } catch (const nlohmann::json::exception&) {
      // Well-formed text with a number no 64-bit float holds (1e400).
      return Error("invalid JSON: number out of range");
    }
    return Error("invalid JSON");
  }
  return j;
}

const Json* FindKey(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // The result points into `obj` and is valid only while that value lives unchanged.
  auto it = obj.find(key);
  if (it != obj.end()) return &it.value();
  // The fallback walks the keys in sorted order, so with both "ID" and "Id" present a lookup of
  // "id" finds "ID".
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    const std::string& k = i.key();
    // Equal lengths also keep key[n] in range below.
    if (k.size() != key.size()) continue;
    bool eq = true;
    for (size_t n = 0; n < k.size(); ++n) {
      if (std::tolower(static_cast<unsigned char>(k[n])) !=
          std::tolower(static_cast<unsigned char>(key[n]))) {
        eq = false;
        break;
      }
    }
    if (eq) return &i.value();
  }
  return nullptr;
}

const char* JsonKindName(const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    default:
      return "null";
  }
}

namespace json_detail {

Error TypeError(const Json& v, std::string_view target, std::string_view where) {
  std::string kind = JsonKindName(v);
  // The number itself is added so that a range error explains itself: 3000000000 read into an
  // int32 is reported as "number 3000000000".
  if (v.is_number()) kind += " " + v.dump();
  if (where.empty()) {
    return Error(Sprintf("json: cannot unmarshal %s into Go value of type %s", kind, target));
  }
  return Error(
      Sprintf("json: cannot unmarshal %s into Go struct field %s of type %s", kind, where, target));
}

}  // namespace json_detail

// Keeps a pointer to `obj`, which must outlive the reader. For null and for a non-object `obj_`
// stays null, which turns each Field call into a no-op; only the non-object leaves an error for
// Finish.
JsonRecordReader::JsonRecordReader(const Json& obj, std::string_view record) : record_(record) {
  if (obj.is_null()) return;
  if (!obj.is_object()) {
    err_ = json_detail::TypeError(obj, record, "");
    return;
  }
  obj_ = &obj;
}

}  // namespace vantor::common
