#include "script/packages.h"

#include <array>
#include <cstddef>
#include <utility>

// Begin/end address pairs of the embedded files, in the order the build lists
// them: the eight bundles, then the prelude (see CMakeLists.txt).
extern "C" const char* const vantor_embedded_table[];

namespace vantor::script {
namespace {

// File names and the global each bundle assigns, in load order.
constexpr std::array<std::pair<const char*, const char*>, 8> kPackageNames = {{
    {"packages/bcd.js", "bcd"},
    {"packages/buffer.js", "Buffer"},
    {"packages/lodash.js", "lodash"},
    {"packages/crypto-js.js", "cryptoJs"},
    {"packages/moment.js", "moment"},
    {"packages/xml-js.js", "xmlJs"},
    {"packages/formulajs.js", "formulajsformulajs"},
    {"packages/iconv-lite.js", "iconvLite"},
}};

std::string_view Embedded(size_t i) {
  const char* begin = vantor_embedded_table[2 * i];
  const char* end = vantor_embedded_table[2 * i + 1];
  return std::string_view(begin, static_cast<size_t>(end - begin));
}

}  // namespace

std::span<const EmbeddedFile> Packages() {
  static const std::array<EmbeddedFile, kPackageNames.size()> files = [] {
    std::array<EmbeddedFile, kPackageNames.size()> f;
    for (size_t i = 0; i < f.size(); i++) {
      f[i] = EmbeddedFile{kPackageNames[i].first, Embedded(i), kPackageNames[i].second};
    }
    return f;
  }();
  return files;
}

EmbeddedFile Prelude() { return EmbeddedFile{"prelude.js", Embedded(kPackageNames.size()), ""}; }

}  // namespace vantor::script
