#include "script/packages.h"

#include <array>
#include <cstddef>

// Begin/end address pairs of the embedded files, in the order the build lists
// them: the eight bundles, then the prelude (see CMakeLists.txt).
extern "C" const char* const vantor_embedded_table[];

namespace vantor::script {
namespace {

constexpr std::array<const char*, 8> kPackageNames = {
    "packages/bcd.js",    "packages/buffer.js", "packages/lodash.js",    "packages/crypto-js.js",
    "packages/moment.js", "packages/xml-js.js", "packages/formulajs.js", "packages/iconv-lite.js",
};

std::string_view Embedded(size_t i) {
  const char* begin = vantor_embedded_table[2 * i];
  const char* end = vantor_embedded_table[2 * i + 1];
  return std::string_view(begin, static_cast<size_t>(end - begin));
}

}  // namespace

std::span<const EmbeddedFile> Packages() {
  static const std::array<EmbeddedFile, kPackageNames.size()> files = [] {
    std::array<EmbeddedFile, kPackageNames.size()> f;
    for (size_t i = 0; i < f.size(); i++) f[i] = EmbeddedFile{kPackageNames[i], Embedded(i)};
    return f;
  }();
  return files;
}

EmbeddedFile Prelude() { return EmbeddedFile{"prelude.js", Embedded(kPackageNames.size())}; }

}  // namespace vantor::script
