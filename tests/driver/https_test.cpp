// HTTPS on the device listener against real clients (curl, openssl
// s_client) with a CA, server and client certificates made by openssl for
// each test run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "driver/driver.h"
#include "driver/driver_fixture.h"
#include "driver/http/listener.h"
#include "driver/http/router.h"
#include "driver/http_client.h"
#include "support/child_process.h"
#include "support/pki.h"
#include "support/poll.h"

namespace vantor::driver {
namespace {

namespace fs = std::filesystem;
using testing::Fetch;

testsupport::ChildOutcome Exec(const std::vector<std::string>& args) {
  return testsupport::RunChild(args[0], {args.begin() + 1, args.end()}, std::nullopt,
                        std::chrono::seconds(30));
}

using testsupport::Pki;

// HTTPS settings with the server certificate and key.
TlsOptions ServerTls(const Pki& pki) {
  // Fields not named here keep their defaults; a test adds a client CA or a minimum version to the
  // result before it builds the listener.
  return {.CertFile = pki.Path("server.pem"), .KeyFile = pki.Path("server.key")};
}

// Answers with what the handshake agreed on.
class TlsEcho : public HttpHandler {
 public:
  void ServeHTTP(ResponseWriter& w, HttpRequest& r) override {
    // The fields are joined with "|" without skipping empty ones, so a TLS 1.3 request without a
    // client certificate reads "TLSv1.3||||no cert".
    if (!r.Tls) {
      (void)w.Write("plain");
      return;
    }
    (void)w.Write(r.Tls->Version + "|" + r.Tls->Subject + "|" + r.Tls->Issuer + "|" +
                  r.Tls->Fingerprint + "|" + (r.Tls->ClientCert ? "cert" : "no cert"));
  }
};

// Runs a listener with one TlsEcho route for the length of a test. The Serve callback holds
// `this`, so the object has to stay where it was built. Members are destroyed in reverse order:
// `listener` is declared last and goes first, while the promise that its callback sets still
// exists.
struct Served {
  explicit Served(ListenerOptions opts) {
    auto router = std::make_shared<Router>();
    // A constructor cannot use ASSERT_*, so a failure here is recorded and the code goes on.
    EXPECT_TRUE(router->Handle("/t", false, std::make_shared<TlsEcho>()).ok());
    listener = std::make_unique<HttpListener>(router, common::Context::Background(), opts);
    // Port 0 lets the system pick a free port, which port() then reads back. A failed Listen is
    // kept in `listen_error` for the test to assert on, and Serve is not started.
    listen_error = listener->Listen(0);
    if (listen_error.ok()) {
      // A promise takes one value; a second call of this callback would throw from set_value.
      listener->Serve([this](common::Error e) { result.set_value(std::move(e)); });
    }
  }
  int port() const { return listener->Port(); }
  // curl checks the host of the URL against the server certificate, so that certificate has to be
  // valid for 127.0.0.1.
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port()) + "/t"; }
  std::promise<common::Error> result;
  common::Error listen_error;
  std::unique_ptr<HttpListener> listener;
};

// curl with `args`: its exit code and what it printed.
testsupport::ChildOutcome Curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/curl", "-sS", "--max-time", "20"});
  return Exec(args);
}

// The lower-case hex of what `openssl x509 -fingerprint` printed
// ("sha256 Fingerprint=AB:CD:...").
std::string FingerprintIn(const std::string& printed) {
  // Reading starts after the "=", because the label itself holds hex digits: "sha256 Fingerprint"
  // alone would add "a256fe". "sha256 Fingerprint=AB:CD" gives "abcd". Without an "=", find
  // returns npos, npos + 1 wraps to 0 and the whole text is read; empty output gives an empty
  // string.
  std::string hex;
  for (char c : printed.substr(printed.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
  }
  return hex;
}

// `name` is the certificate's file name without ".pem". openssl computes the hash from the file,
// so the expected value does not depend on the listener's own code.
std::string Fingerprint(const Pki& pki, const std::string& name) {
  return FingerprintIn(Exec({"/usr/bin/openssl", "x509", "-in", pki.Path(name + ".pem"), "-noout",
                             "-fingerprint", "-sha256"})
                           .out);
}

TEST(Https, ClientCertificatesAreCheckedAtTheHandshake) {
  Pki pki;
  ASSERT_TRUE(pki.ok()) << pki.error();
  ListenerOptions opts;
  opts.Tls = ServerTls(pki);
  // ClientCertRequired is left alone, so the "no client certificate" case below also pins its
  // default: with a client CA set, a certificate is demanded.
  opts.Tls.ClientCAFile = pki.Path("ca.pem");
  Served s(opts);
  ASSERT_TRUE(s.listen_error.ok()) << s.listen_error.Text();

  // A trusted client certificate: the handler sees its fields.
  auto good = Curl({"--cacert", pki.Path("ca.pem"), "--cert", pki.Path("client.pem"), "--key",
                    pki.Path("client.key"), s.url()});
  ASSERT_EQ(good.code, 0) << good.err;
  // The fields are version, subject, issuer, fingerprint and the certificate mark, in the order
  // TlsEcho writes them. The fingerprint must be lower-case hex without colons to match.
  EXPECT_EQ(good.out, "TLSv1.3|O=Plant,CN=gw-01|CN=ca|" + Fingerprint(pki, "client") + "|cert");

  // Refused at the handshake: no certificate, one from another CA, an
  // expired one; and a client that does not trust the server's CA.
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  // The first three cases trust the server and differ in the client certificate; the last has a
  // good client certificate but no --cacert, so there it is curl that breaks off.
  const std::vector<Case> refused = {
      {"no client certificate", {"--cacert", pki.Path("ca.pem")}},
      {"another CA",
       {"--cacert", pki.Path("ca.pem"), "--cert", pki.Path("stranger.pem"), "--key",
        pki.Path("stranger.key")}},
      {"expired",
       {"--cacert", pki.Path("ca.pem"), "--cert", pki.Path("expired.pem"), "--key",
        pki.Path("expired.key")}},
      {"server not trusted", {"--cert", pki.Path("client.pem"), "--key", pki.Path("client.key")}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    args.push_back(s.url());
    auto r = Curl(args);
    // The exact exit code is left open: with TLS 1.3 a client can finish its side of the handshake
    // before the server turns its certificate down, so the failure may show up at different
    // points. Empty output proves that the handler's answer did not get through.
    EXPECT_NE(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "");
  }

  // Plain HTTP on the HTTPS port: a clear 400, not a hang.
  auto plain = Fetch(s.port(), "GET", "/t");
  ASSERT_TRUE(plain.ok) << plain.error;
  EXPECT_EQ(plain.status, 400);
  EXPECT_NE(plain.body.find("HTTPS"), std::string::npos);
}

TEST(Https, MinimumVersionAndOptionalClientCertificates) {
  Pki pki;
  ASSERT_TRUE(pki.ok()) << pki.error();
  ListenerOptions opts;
  opts.Tls = ServerTls(pki);
  opts.Tls.MinVersion = "1.3";
  opts.Tls.ClientCAFile = pki.Path("ca.pem");
  // The client CA stays set, so a certificate is still asked for, but a client may go on without
  // one.
  opts.Tls.ClientCertRequired = false;
  Served s(opts);
  ASSERT_TRUE(s.listen_error.ok()) << s.listen_error.Text();
  const std::string addr = "127.0.0.1:" + std::to_string(s.port());
  // s_client reads its standard input (empty here) and ends.
  auto s_client = [&](const std::string& version) {
    // A shell is needed for the redirect from /dev/null. With -brief, s_client writes its
    // connection summary to standard error, which is why the version is looked for in `err` and
    // not in `out`.
    return Exec({"/bin/sh", "-c",
                 "/usr/bin/openssl s_client -connect " + addr + " -CAfile " + pki.Path("ca.pem") +
                     " " + version + " -brief </dev/null"});
  };
  // -tls1_2 holds the client to TLS 1.2, below the minimum of 1.3, so the two sides share no
  // version and the handshake fails.
  EXPECT_NE(s_client("-tls1_2").code, 0);
  auto tls13 = s_client("-tls1_3");
  EXPECT_EQ(tls13.code, 0) << tls13.err;
  EXPECT_NE(tls13.err.find("TLSv1.3"), std::string::npos) << tls13.err;

  // Without a client certificate the request goes on, and says so.
  auto r = Curl({"--cacert", pki.Path("ca.pem"), s.url()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "TLSv1.3||||no cert");
}

// A returning client resumes its session, by session id (a client without
// tickets) and by ticket; TLS 1.2 offers no CBC suite unless the cipher list
// setting says so.
TEST(Https, SessionsResumeAndCbcSuitesAreNotOffered) {
  Pki pki;
  ASSERT_TRUE(pki.ok()) << pki.error();
  const std::string sessions = pki.Path("session");
  // s_client reads its standard input (empty here) and ends; its output says
  // whether the session was new or reused.
  auto s_client = [&](const Served& s, const std::string& args) {
    return Exec({"/bin/sh", "-c",
                 "/usr/bin/openssl s_client -connect 127.0.0.1:" + std::to_string(s.port()) +
                     " -CAfile " + pki.Path("ca.pem") + " " + args + " </dev/null"});
  };
  {
    ListenerOptions opts;
    opts.Tls = ServerTls(pki);
    Served s(opts);
    ASSERT_TRUE(s.listen_error.ok()) << s.listen_error.Text();
    for (const std::string how : {"-no_ticket", ""}) {
      SCOPED_TRACE(how.empty() ? "ticket" : "session id");
      auto first = s_client(s, "-tls1_2 " + how + " -sess_out " + sessions);
      ASSERT_EQ(first.code, 0) << first.err;
      EXPECT_NE(first.out.find("New, TLSv1.2"), std::string::npos) << first.out;
      auto again = s_client(s, "-tls1_2 " + how + " -sess_in " + sessions);
      ASSERT_EQ(again.code, 0) << again.err;
      EXPECT_NE(again.out.find("Reused, TLSv1.2"), std::string::npos) << again.out;
    }
    auto cbc = s_client(s, "-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA");
    EXPECT_NE(cbc.code, 0) << cbc.out;
  }
  ListenerOptions opts;
  opts.Tls = ServerTls(pki);
  opts.Tls.Ciphers = "ECDHE-ECDSA-AES128-SHA";
  Served s(opts);
  ASSERT_TRUE(s.listen_error.ok()) << s.listen_error.Text();
  auto cbc = s_client(s, "-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA");
  EXPECT_EQ(cbc.code, 0) << cbc.err;
  EXPECT_NE(cbc.out.find("ECDHE-ECDSA-AES128-SHA"), std::string::npos) << cbc.out;
}

// A connection the server ends after its answer (HTTP/1.0, Connection:
// close) ends with a close_notify: a client that treats an end without one
// as a truncation (OpenSSL 3 does) reads the answer as whole.
TEST(Https, AConnectionEndedAfterItsAnswerEndsWithACloseNotify) {
  Pki pki;
  ASSERT_TRUE(pki.ok()) << pki.error();
  ListenerOptions opts;
  opts.Tls = ServerTls(pki);
  Served s(opts);
  ASSERT_TRUE(s.listen_error.ok()) << s.listen_error.Text();
  for (const std::string request :
       {"GET /t HTTP/1.0\\r\\n\\r\\n",
        "GET /t HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n"}) {
    SCOPED_TRACE(request);
    auto r = Exec({"/bin/sh", "-c",
                   "printf '" + request + "' | /usr/bin/openssl s_client -connect 127.0.0.1:" +
                       std::to_string(s.port()) + " -CAfile " + pki.Path("ca.pem") +
                       " -quiet -ign_eof"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(" 200 OK"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("unexpected eof"), std::string::npos) << r.err;
  }
}

TEST(Https, CertificatesReloadAndABadReloadKeepsTheOldOne) {
  Pki pki;
  ASSERT_TRUE(pki.ok()) << pki.error();
  ListenerOptions opts;
  opts.Tls = ServerTls(pki);
  Served s(opts);
  ASSERT_TRUE(s.listen_error.ok()) << s.listen_error.Text();
  const std::string addr = "127.0.0.1:" + std::to_string(s.port());
  auto served_fingerprint = [&] {
    return FingerprintIn(Exec({"/bin/sh", "-c",
                               "/usr/bin/openssl s_client -connect " + addr +
                                   " </dev/null 2>/dev/null | /usr/bin/openssl x509 -noout "
                                   "-fingerprint -sha256"})
                             .out);
  };
  const std::string first = Fingerprint(pki, "server");
  ASSERT_EQ(served_fingerprint(), first);
  // A key that does not fit: the reload fails and the old pair stays.
  fs::copy_file(pki.Path("client.key"), pki.Path("server.key"),
                fs::copy_options::overwrite_existing);
  EXPECT_FALSE(s.listener->ReloadTls().ok());
  EXPECT_EQ(served_fingerprint(), first);

  // New files are taken up when they change on disk.
  pki.Reissue();
  const std::string second = Fingerprint(pki, "server");
  ASSERT_NE(second, first);
  std::string seen;
  EXPECT_TRUE(testsupport::Eventually([&] { return (seen = served_fingerprint()) == second; }))
      << seen;
}

// A data processing script reads the client certificate off `request.tls`;
// plain requests on another driver have none.
TEST(Https, ScriptsSeeTheClientCertificate) {
  Pki pki;
  ASSERT_TRUE(pki.ok()) << pki.error();
  testing::TestApp app;  // the script publishes nothing
  DriverOptions opts;
  opts.Server.StartWait = std::chrono::milliseconds(100);
  opts.Server.Listener.Tls = ServerTls(pki);
  opts.Server.Listener.Tls.ClientCAFile = pki.Path("ca.pem");
  // The driver takes its port number in the constructor, so a free one is picked beforehand
  // instead of listening on port 0.
  const int port = testsupport::FreeLoopbackPort();
  HttpServerDriver driver(nullptr, port, opts);
  testing::ModelDef m;
  m.id = "t";
  m.path = "/t";
  m.parse =
      "function handler(c, r) { return {message: {tls: r.tls, keys: Object.keys(r).length}}; }";
  ASSERT_TRUE(driver.Start(common::Context(), app, testing::InstanceJson({m})).ok());
  // The table path "/t" is served below "/vantor". The `message` the script returns comes back as
  // the JSON body, which is how the test gets to see `r.tls`.
  auto r =
      Curl({"--cacert", pki.Path("ca.pem"), "--cert", pki.Path("client.pem"), "--key",
            pki.Path("client.key"), "https://127.0.0.1:" + std::to_string(port) + "/vantor/t"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto got = testing::Json::parse(r.out);
  EXPECT_EQ(got["keys"], 11);
  const auto& tls = got["tls"];
  EXPECT_EQ(tls["version"], "TLSv1.3");
  // Which cipher and serial number appear depends on the TLS library and on the certificates of
  // this run, so they are just checked for being filled in.
  EXPECT_FALSE(tls["cipher"].get<std::string>().empty());
  EXPECT_EQ(tls["subject"], "O=Plant,CN=gw-01");
  EXPECT_EQ(tls["issuer"], "CN=ca");
  EXPECT_EQ(tls["fingerprint"], Fingerprint(pki, "client"));
  EXPECT_TRUE(tls["notAfter"].get<std::string>().ends_with("Z"));
  EXPECT_FALSE(tls["serial"].get<std::string>().empty());
  EXPECT_TRUE(driver.Stop(common::Context(), app).ok());
}

TEST(Https, BadSettingsAreRefusedAtListen) {
  Pki pki;
  ASSERT_TRUE(pki.ok()) << pki.error();
  struct Case {
    std::string name;
    TlsOptions tls;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing key", {.CertFile = pki.Path("server.pem")}, "keyFile"},
      {"key of another certificate",
       {.CertFile = pki.Path("server.pem"), .KeyFile = pki.Path("client.key")},
       "key values mismatch"},
      {"no such file",
       {.CertFile = pki.Path("nope.pem"), .KeyFile = pki.Path("server.key")},
       "certFile"},
      {"bad version",
       {.CertFile = pki.Path("server.pem"), .KeyFile = pki.Path("server.key"), .MinVersion = "1.1"},
       "minVersion"},
      {"no known cipher",
       {.CertFile = pki.Path("server.pem"), .KeyFile = pki.Path("server.key"), .Ciphers = "NOPE"},
       "server.tls.ciphers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListenerOptions opts;
    opts.Tls = c.tls;
    HttpListener l(std::make_shared<Router>(), common::Context::Background(), opts);
    auto err = l.Listen(0);
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
  }
}

}  // namespace
}  // namespace vantor::driver
