// A throw-away certificate authority for TLS tests, made with the openssl
// command in a temporary directory: two CAs ("ca" and "other-ca"), a server
// certificate for 127.0.0.1 ("server"), and client certificates: a good one
// ("client"), an expired one ("expired") and one from the other CA
// ("stranger"). Each name has NAME.pem and NAME.key. The files are readable
// by every user, so that brokers which drop their privileges can read them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vantor::testsupport {

class Pki {
 public:
  // `tag` names the directory (with the process id).
  explicit Pki(const std::string& tag = "pki");
  ~Pki();
  Pki(const Pki&) = delete;
  Pki& operator=(const Pki&) = delete;

  // The path of `name` (for example "ca.pem") in the directory.
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  bool ok() const { return error_.empty(); }
  // What the openssl command said when making a file failed.
  const std::string& error() const { return error_; }

  // A new server certificate and key, written over the old ones.
  void Reissue();

 private:
  void Must(const std::vector<std::string>& args);
  void Ca(const std::string& name);
  void Issue(const std::string& name, const std::string& ca, const std::string& subject, int days,
             bool server);

  std::filesystem::path dir_;
  std::string error_;
};

}  // namespace vantor::testsupport
