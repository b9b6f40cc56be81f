/*
 * Fills a directory with keys and certificates by running openssl commands one after another; the
 * CAs come first because signing reads their .pem and .key files. A failing command does not
 * throw: the first message stays in `error_`, later commands still run, and `ok()` turns false.
 */
#include "support/pki.h"

#include <unistd.h>

#include <fstream>

#include "support/child_process.h"

namespace vantor::testsupport {

namespace fs = std::filesystem;

// The directory depends only on tag and process id, and leftovers are removed, so two live objects
// in one process need different tags.
Pki::Pki(const std::string& tag) {
  dir_ = fs::temp_directory_path() / ("vantor_" + tag + "_" + std::to_string(::getpid()));
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  Ca("ca");
  Ca("other-ca");
  Issue("server", "ca", "/CN=127.0.0.1", 30, true);
  Issue("client", "ca", "/CN=gw-01/O=Plant", 30, false);
  // Minus one day puts the end of validity in the past.
  Issue("expired", "ca", "/CN=gw-02/O=Plant", -1, false);
  Issue("stranger", "other-ca", "/CN=gw-03/O=Elsewhere", 30, false);
}

Pki::~Pki() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void Pki::Reissue() { Issue("server", "ca", "/CN=127.0.0.1", 60, true); }

// `args` needs the program and the openssl subcommand, which the message quotes. Later failures
// often follow from the first, so only that one is kept.
void Pki::Must(const std::vector<std::string>& args) {
  auto r = testsupport::RunChild(args[0], {args.begin() + 1, args.end()}, std::nullopt,
                          std::chrono::seconds(30));
  if (r.code != 0 && error_.empty()) error_ = "openssl " + args[1] + ": " + r.err;
}

void Pki::Ca(const std::string& name) {
  Must({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", Path(name + ".key"), "-out",
        Path(name + ".pem"), "-days", "30", "-subj", "/CN=" + name});
  std::error_code ec;
  // openssl writes private keys readable by their owner alone.
  fs::permissions(Path(name + ".key"), fs::perms::others_read | fs::perms::group_read,
                  fs::perm_options::add, ec);
}

void Pki::Issue(const std::string& name, const std::string& ca, const std::string& subject,
                int days, bool server) {
  Must({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-nodes", "-keyout", Path(name + ".key"), "-out", Path(name + ".csr"), "-subj", subject});
  // The temporary stream closes at the end of this statement, so the signing command below reads a
  // complete file.
  std::ofstream(Path(name + ".ext"))
      << (server ? "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"
                 : "extendedKeyUsage=clientAuth\n");
  Must({"/usr/bin/openssl", "x509", "-req", "-in", Path(name + ".csr"), "-CA", Path(ca + ".pem"),
        "-CAkey", Path(ca + ".key"), "-CAcreateserial", "-days", std::to_string(days), "-extfile",
        Path(name + ".ext"), "-out", Path(name + ".pem")});
  std::error_code ec;
  fs::permissions(Path(name + ".key"), fs::perms::others_read | fs::perms::group_read,
                  fs::perm_options::add, ec);
}

}  // namespace vantor::testsupport
