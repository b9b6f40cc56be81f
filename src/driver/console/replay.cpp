/*
 * Runs captured exchanges again and reports where the new answer departs from the recorded one.
 * ExchangesOf turns saved text into the array that Replay walks. For an exchange that can be
 * replayed, Replay rebuilds the request, runs it in the sandbox, and brings both answers to one
 * shape with Headers and Points before comparing them. One sandbox serves the whole list, so the
 * order of the exchanges matters where a script keeps state between runs.
 */
#include "driver/console/replay.h"

#include <algorithm>

namespace vantor::driver {

namespace {

// A missing key and a value that is not a string both give "", so callers cannot tell them from an
// empty text.
std::string Text(const common::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Headers as {"Name": [values]} with the names in canonical form.
common::Json Headers(const common::Json& j) {
  common::Json out = common::Json::object();
  if (!j.is_object()) return out;
  for (const auto& [name, values] : j.items()) {
    // The entry is made before its value is looked at: a value that is neither list nor string
    // leaves null under the name, and the name still counts in a comparison.
    common::Json& dst = out[name];
    if (values.is_array()) {
      dst = values;
    } else if (values.is_string()) {
      dst = common::Json::array({values});
    }
  }
  return out;
}

// Points as [{"topic", "payload"}] without the payload's time.
common::Json Points(const common::Json& list, const char* payload_key) {
  common::Json out = common::Json::array();
  if (!list.is_array()) return out;
  for (const auto& p : list) {
    common::Json one;
    one["topic"] = p.value("topic", "");
    common::Json payload = p.contains(payload_key) ? p[payload_key] : common::Json();
    if (payload.is_object()) payload.erase("time");
    one["payload"] = payload;
    out.push_back(std::move(one));
  }
  return out;
}

void Differ(common::OrderedJson& diffs, const char* what, const common::Json& was,
            const common::Json& now) {
  common::OrderedJson d;
  d["what"] = what;
  // The inputs are common::Json and the report is OrderedJson, so the values cross over as text.
  d["was"] = common::OrderedJson::parse(was.dump());
  d["now"] = common::OrderedJson::parse(now.dump());
  diffs.push_back(std::move(d));
}

}  // namespace

common::Result<common::Json> ExchangesOf(const std::string& text) {
  common::Json j = common::Json::parse(text, nullptr, false);
  // The parse call above is told not to throw; bad text comes back as a discarded value instead.
  if (j.is_discarded()) return common::Error("不是有效的 JSON");
  if (j.is_object() && j.contains("exchanges")) j = j["exchanges"];
  if (!j.is_array()) return common::Error("应为交换记录的数组, 或 {\"exchanges\": [...]}");
  return j;
}

common::OrderedJson Replay(ScriptSandbox& sandbox, const common::Json& exchanges,
                           const CaptureOptions& capture) {
  common::OrderedJson out;
  common::OrderedJson list = common::OrderedJson::array();
  size_t same = 0, differs = 0, skipped = 0;
  for (const auto& e : exchanges) {
    common::OrderedJson one;
    one["seq"] = e.is_object() ? e.value("seq", 0) : 0;
    one["method"] = e.is_object() ? Text(e, "method") : "";
    one["target"] = e.is_object() ? Text(e, "target") : "";
    one["differences"] = common::OrderedJson::array();
    // Moves `one` into the list, so the caller must go on to the next exchange at once. An
    // exchange ends as same, differs or skipped exactly once, which makes the three counts add up
    // to the total.
    auto skip = [&](const std::string& why) {
      one["outcome"] = "skipped";
      one["reason"] = why;
      skipped++;
      list.push_back(std::move(one));
    };
    if (!e.is_object() || !e.contains("request") || !e["request"].is_object()) {
      skip("not an exchange");
      continue;
    }
    const common::Json& req = e["request"];
    const std::string failure = Text(e, "failure");
    if (req.value("bodyTruncated", false)) {
      skip("the request body was cut at console.bodyLimit when captured");
      continue;
    }
    if (failure == "busy" || (failure.empty() && e.value("status", 0) == 405)) {
      skip("answered without a script run");
      continue;
    }
    SampleRequest s;
    s.Method = Text(e, "method");
    s.Target = Text(e, "target");
    if (s.Target.empty() || s.Target[0] != '/') {
      skip("no request target");
      continue;
    }
    const common::Json request_headers = Headers(req.value("headers", common::Json()));
    for (const auto& [name, values] : request_headers.items()) {
      for (const auto& v : values) {
        if (v.is_string()) s.Headers.emplace_back(name, v.get<std::string>());
      }
    }
    s.Body = Text(req, "body");
    std::string client = Text(e, "client");
    common::OrderedJson run = sandbox.RunData(s, client.empty() ? "127.0.0.1:0" : client);
    common::Json now = common::Json::parse(run.dump());

    const common::Json answer = e.value("answer", common::Json::object());
    // Filled apart and put in at the end: a reference into `one` would not
    // survive the keys added to it.
    common::OrderedJson diffs = common::OrderedJson::array();
    // The answer's own status wins over the exchange's: an empty answer with an exchange status of
    // 500 gives 500, and with neither the result is 0.
    int was_status = answer.value("status", e.value("status", 0));
    if (was_status != now.value("status", 0)) {
      Differ(diffs, "status", was_status, now["status"]);
    }
    // Masking comes before the cut, so it sees the complete body.
    std::string now_body = MaskBodyFields(Text(now, "body"), capture.MaskBodyKeys, nullptr);
    if (answer.value("bodyTruncated", false)) {
      // If the capture kept 100 bytes and the new body has 150, the first 100 are compared. The
      // min keeps a shorter new body from being padded with zero bytes.
      now_body.resize(std::min(now_body.size(), Text(answer, "body").size()));
    }
    if (Text(answer, "body") != now_body) Differ(diffs, "body", answer.value("body", ""), now_body);
    common::Json was_headers = Headers(answer.value("headers", common::Json()));
    HttpHeader shown;
    const common::Json answer_headers = Headers(now["headers"]);
    for (const auto& [name, values] : answer_headers.items()) {
      for (const auto& v : values) {
        if (v.is_string()) shown[name].push_back(v.get<std::string>());
      }
    }
    // Secret headers in the capture are masked already, so the new ones are masked too; otherwise
    // an unchanged secret would show as a difference.
    common::Json now_headers = Headers(common::Json::parse(HeadersJSON(MaskSecrets(shown)).dump()));
    if (was_headers != now_headers) Differ(diffs, "headers", was_headers, now_headers);
    common::Json was_points = Points(e.value("points", common::Json()), "payload");
    common::Json now_points = Points(now["messages"], "payload");
    if (was_points != now_points) Differ(diffs, "points", was_points, now_points);
    // `diffs` must be read before it is moved into `one` below; a moved-from list could look empty
    // and be counted as the same.
    one["outcome"] = diffs.empty() ? "same" : "differs";
    (diffs.empty() ? same : differs)++;
    one["differences"] = std::move(diffs);
    one["hints"] = run["hints"];
    one["scriptError"] = run["scriptError"];
    list.push_back(std::move(one));
  }
  out["exchanges"] = std::move(list);
  common::OrderedJson counts;
  counts["total"] = exchanges.size();
  counts["same"] = same;
  counts["differs"] = differs;
  counts["skipped"] = skipped;
  out["counts"] = std::move(counts);
  return out;
}

}  // namespace vantor::driver
