// The JavaScript package bundles embedded in the binary.
//
// The bundles are standalone browser bundles built from the packages of
// packages/package.json; each assigns its exports to one global name. The
// engine (engine.h) puts them, in the order of `Packages()`, into every
// script environment. The table is immutable and safe to read from any
// thread.
#pragma once

#include <span>
#include <string_view>

namespace vantor::script {

struct EmbeddedFile {
  std::string_view name;    // "packages/bcd.js", ...
  std::string_view data;    // the file's bytes
  std::string_view global;  // the global a bundle assigns ("bcd", ...); empty for the prelude
};

// The eight package bundles in load order: bcd, buffer, lodash, crypto-js,
// moment, xml-js, formulajs, iconv-lite.
std::span<const EmbeddedFile> Packages();

// The runtime's own script helpers (console, util.format, require), run into
// the snapshot after the bundles.
EmbeddedFile Prelude();

}  // namespace vantor::script
