// Replay: a table's data script (usually an edited one) run again over
// captured exchanges (the console's ring, or a file of exchanges saved from
// it), each compared with what the driver answered and published then. It
// runs in a sandbox (sandbox.h): nothing is published, and the live table's
// context store and value cache are not touched.
//
// Per exchange the answer's status, body and headers and the published
// points (topic and payload, the payload's "time" left out: a point without
// a time of its own is stamped when it is written) are compared. An
// exchange whose request body was cut at console.bodyLimit, or that was
// answered without a script run (a refused method, a full queue), cannot be
// replayed and is counted as skipped.
#pragma once

#include "common/json.h"
#include "driver/capture/capture.h"
#include "driver/console/sandbox.h"

namespace vantor::driver {

// Replays `exchanges` (a JSON array of exchanges as the console's traffic
// API gives them) on `sandbox`, in order:
// {"exchanges": [{"seq", "method", "target", "outcome": "same" | "differs" |
//   "skipped", "reason", "differences": [{"what": "status" | "body" |
//   "headers" | "points", "was", "now"}], "hints", "scriptError"}],
//  "counts": {"total", "same", "differs", "skipped"}}.
// The new answer is shown as a capture would show it (`capture`: its body
// masked and cut as the captured one was, secret headers masked), so that
// only what the script changed differs.
common::OrderedJson Replay(ScriptSandbox& sandbox, const common::Json& exchanges,
                           const CaptureOptions& capture);

// The exchanges of a saved file: a JSON array, or the traffic API's
// {"exchanges": [...]}; an error when it is neither.
common::Result<common::Json> ExchangesOf(const std::string& text);

}  // namespace vantor::driver
