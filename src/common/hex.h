// Bytes as hexadecimal text, two digits a byte.
#pragma once

#include <string>
#include <string_view>

namespace vantor::common {

// `bytes` as hex digits, lower case unless `upper`.
std::string Hex(std::string_view bytes, bool upper = false);

}  // namespace vantor::common
