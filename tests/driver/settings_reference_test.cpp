// The settings reference of docs/operating.md stays true: every key the code
// reads (what the settings store notes while every reader a start runs goes
// over an empty file) has a row, and every row names a key the code reads.
// A row is a line of a table under "## Settings reference" whose first cell
// is one key in backticks; a record
// whose keys are free names (grpcClient.metadata) is one row with ".*".
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "driver/check.h"
#include "framework/host/config.h"

namespace vantor::driver {
namespace {

namespace fs = std::filesystem;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Keys the code reads outside the settings store: the environment's port.
const std::set<std::string> kEnvironmentOnly = {"config_port"};

TEST(SettingsReference, EveryKeyReadHasARowAndEveryRowIsRead) {
  const char* src = std::getenv("VANTOR_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::ifstream doc(fs::path(src) / "docs" / "operating.md");
  ASSERT_TRUE(doc.good()) << "docs/operating.md";
  std::set<std::string> rows;
  std::regex row(R"(^\| `([A-Za-z0-9_.*]+)` \|)");
  bool in_reference = false;
  for (std::string line; std::getline(doc, line);) {
    if (line.rfind("## ", 0) == 0) in_reference = line == "## Settings reference";
    std::smatch m;
    if (in_reference && std::regex_search(line, m, row)) rows.insert(Lower(m[1]));
  }
  ASSERT_FALSE(rows.empty()) << "no \"## Settings reference\" rows in docs/operating.md";

  fs::path dir = fs::temp_directory_path() / ("vantor-reference-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "config.yaml") << "";
  settings::ConfigStore store([](const std::string&) { return std::nullopt; });
  framework::LoadOutcome o = framework::LoadSettings("vantor-driver", {"--config", dir.string()}, store);
  fs::remove_all(dir);
  ASSERT_LT(o.exit_code, 0) << o.output;
  (void)CheckConfig(store, std::nullopt);

  std::set<std::string> read;
  for (const std::string& k : store.ReadKeys()) read.insert(Lower(k));
  for (const std::string& k : store.ReadBelow()) read.insert(Lower(k) + ".*");
  for (const std::string& k : read) {
    EXPECT_TRUE(rows.count(k)) << "read but without a row in docs/operating.md: " << k;
  }
  for (const std::string& r : rows) {
    if (kEnvironmentOnly.count(r)) continue;
    EXPECT_TRUE(read.count(r)) << "a row of docs/operating.md that the code does not read: " << r;
  }
  EXPECT_GE(read.size(), 80u);
}

}  // namespace
}  // namespace vantor::driver
