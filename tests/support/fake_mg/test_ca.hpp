#pragma once
// A certificate authority made at test time, with one server certificate for
// 127.0.0.1, ::1 and "localhost", written as PEM files to a private temporary
// folder that is removed with the object. Clients trust it through
// `ca_file()` (a CA-file option, or SSL_CERT_FILE).
//
// Setting up is test scaffolding: a failure throws std::runtime_error, which
// fails the test that asked for it.

#include <filesystem>
#include <string>

namespace fake_mg {

class TestCa {
 public:
  explicit TestCa(std::string common_name = "Marrowgate Test CA");
  ~TestCa();
  TestCa(TestCa&& other) noexcept;
  TestCa& operator=(TestCa&&) = delete;
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // The CA's certificate, the one file a client needs.
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  // The server's certificate followed by the CA's.
  std::filesystem::path cert_file() const { return dir_ / "server.pem"; }
  std::filesystem::path key_file() const { return dir_ / "server.key"; }

  const std::string& ca_pem() const { return ca_pem_; }
  const std::string& cert_chain_pem() const { return cert_chain_pem_; }
  const std::string& key_pem() const { return key_pem_; }
  // A certificate of this CA, with its key, for a host that is not this
  // machine ("wrong-host.invalid"): valid but for the wrong name.
  const std::string& wrong_host_chain_pem() const { return wrong_host_chain_pem_; }
  const std::string& wrong_host_key_pem() const { return wrong_host_key_pem_; }

 private:
  std::filesystem::path dir_;
  std::string ca_pem_;
  std::string cert_chain_pem_;
  std::string key_pem_;
  std::string wrong_host_chain_pem_;
  std::string wrong_host_key_pem_;
};

}  // namespace fake_mg
