/*
 * Forwards the driver's white-space trimming to the shared UTF-8 helper.
 */
#include "driver/config/text.h"

#include "common/utf8.h"

namespace vantor::driver {

std::string_view TrimSpace(std::string_view s) { return common::TrimSpace(s); }

}  // namespace vantor::driver
