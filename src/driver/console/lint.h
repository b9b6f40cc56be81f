// Hints for a script author about a data script's answer: what in it looks
// wrong although the driver accepts it (a device still gets the answer the
// driver's rules give, and the bad-answer figure counts only answers that
// cannot be read). Used by the script test tool and the console, never on
// the request path.
//
//   - the handler returned nothing (a missing `return`);
//   - answer keys the driver does not read ("points" instead of "result");
//   - `values` keys that are no tag of the entry's device, with the
//     nearest tag name;
//   - text values for tags that have number rules (scaling, decimal
//     places, a multiplier or a validity range);
//   - entries whose id names no device of the table.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"
#include "driver/config/model.h"

namespace vantor::driver {

// The hints for `answer` (the handler's return value as a host value;
// `absent` when it was undefined, null or NaN) of the merged table `model`.
std::vector<std::string> LintAnswer(const common::Json& answer, bool absent, const Model& model);

// The name of `names` nearest to `name` (edit distance, letter case
// ignored), when it is near enough to be a likely misspelling; else "".
std::string NearestName(const std::string& name, const std::vector<std::string>& names);

}  // namespace vantor::driver
