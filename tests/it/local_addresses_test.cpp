// Everything a local run, a test or a reader of the documentation could send
// a request to stays on this machine: the examples, the README and docs/,
// the scripts, the tools, the benchmarks, the fuzz corpus, the tests and the
// files deploy/ ships name no IPv4 address outside 127.0.0.0/8 and no host
// name outside the names reserved for examples. The documentation ranges (192.0.2.0/24, 198.51.100.0/24,
// 203.0.113.0/24), which reach no host, and 0.0.0.0 (listen on every
// interface) are allowed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

fs::path Root() {
  const char* src = std::getenv("VANTOR_SOURCE_DIR");
  return fs::absolute(src ? src : ".");
}

// Texts that look like addresses but are none, with the file they are in.
// (Literals in this file are split so that the scan does not find them here.)
struct NotAnAddress {
  const char* file;
  const char* text;
};
const NotAnAddress kNotAddresses[] = {
    // Kafka broker versions.
    {"tests/framework/mq/kafka_test.cpp",
     "0.10.2"
     ".0"},
    {"tests/framework/mq/kafka_test.cpp",
     "1.0.0"
     ".0"},
};

bool AllowedIPv4(int a, int b, int c, int d) {
  if (a == 127) return true;
  if (a == 0 && b == 0 && c == 0 && d == 0) return true;
  return (a == 192 && b == 0 && c == 2) || (a == 198 && b == 51 && c == 100) ||
         (a == 203 && b == 0 && c == 113);
}

bool AllowedHost(std::string host) {
  for (char& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (host == "localhost") return true;
  for (const char* suffix : {".localhost", ".test", ".example", ".invalid", "example.com",
                             "example.net", "example.org"}) {
    std::string s(suffix);
    if (host.size() >= s.size() && host.compare(host.size() - s.size(), s.size(), s) == 0) {
      return true;
    }
  }
  return false;
}

// The addresses of `text` that are not allowed.
std::vector<std::string> Offending(const std::string& rel, const std::string& text) {
  std::vector<std::string> out;
  static const std::regex ipv4(
      R"((^|[^0-9.])(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})(?![0-9]|\.\d))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), ipv4); it != std::sregex_iterator();
       ++it) {
    const std::smatch& m = *it;
    int o[4];
    bool octets = true;
    for (int i = 0; i < 4; ++i) {
      o[i] = std::stoi(m[i + 2]);
      octets &= o[i] <= 255;
    }
    if (!octets || AllowedIPv4(o[0], o[1], o[2], o[3])) continue;
    std::string found = m.str().substr(m[1].length());
    bool excepted = false;
    for (const auto& n : kNotAddresses) excepted |= rel == n.file && found == n.text;
    if (!excepted) out.push_back(found);
  }
  // Host names of URLs: a name with a dot and a letter in its last label.
  static const std::regex url(R"(\b(?:https?|tcp|mqtt|amqp|wss?|grpc)://([A-Za-z0-9.-]+))");
  static const std::regex dns(R"(.*\.[A-Za-z][A-Za-z0-9-]*$)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), url); it != std::sregex_iterator();
       ++it) {
    std::string host = (*it)[1];
    if (std::regex_match(host, dns) && !AllowedHost(host)) out.push_back((*it).str());
  }
  return out;
}

TEST(LocalAddresses, RulesTellLocalAndDocumentationAddressesFromOthers) {
  struct Case {
    const char* text;
    bool flagged;
  } cases[] = {
      {R"(url: "http://127.0.0.1:18090/api/notify")", false},
      {"listen 127.9.8.7", false},
      {"bind 0.0.0.0:80", false},
      {"see http://192.0.2.10/doc and 198.51.100.7 and 203.0.113.255", false},
      {"version 4.1.6", false},
      {R"(url: "http://10.20.)"
       R"(1.15:8080/api/notify")",
       true},
      {"gateway 192.168."
       "1.100",
       true},
      {"peer 172.16."
       "0.1:2380",
       true},
      {"dns 8.8."
       "8.8",
       true},
      {"GET http://device.example.com/ and http://localhost:1/", false},
      {"GET http://api"
       ".vendor.io/v1",
       true},
      {"http://d:8080/ and http://gw/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!Offending("x", c.text).empty(), c.flagged) << c.text;
  }
}

TEST(LocalAddresses, NothingAddressesAnotherHost) {
  fs::path root = Root();
  ASSERT_TRUE(fs::exists(root / "examples/instance.json")) << root;
  std::vector<fs::path> files{root / "README.md"};
  for (const char* dir :
       {"examples", "scripts", "tools", "bench", "tests", "fuzz/corpus", "docs", "deploy"}) {
    // Packages npm installs (node_modules) and npm's lock files name their
    // own project pages; they are not ours and nothing here sends to them.
    for (auto it = fs::recursive_directory_iterator(root / dir);
         it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory() && it->path().filename() == "node_modules") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file() && it->path().filename() != "package-lock.json") {
        files.push_back(it->path());
      }
    }
  }
  size_t scanned = 0;
  for (const fs::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string rel = fs::relative(f, root).generic_string();
    for (const std::string& a : Offending(rel, ss.str())) {
      ADD_FAILURE() << rel << " addresses another host: " << a;
    }
    ++scanned;
  }
  EXPECT_GT(scanned, 50u);
}

}  // namespace
