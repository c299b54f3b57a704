#include "support/fake_mg/test_ca.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace fake_mg {

namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Owned<EVP_PKEY> new_key() {
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation failed");
  return key;
}

void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  check(ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1, "extension refused");
}

// A certificate for `key` named `common_name`, signed by `issuer` (itself
// when null) with `issuer_key`.
// 203.0.113.90 (service.example): where an acceptance world serves it
// beyond the LAN's gateway.
constexpr const char* kThisHost = "IP:127.0.0.1,IP:::1,DNS:localhost,IP:203.0.113.90,DNS:service.example";

// `names`: the subject alternative names of a server certificate.
Owned<X509> new_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool is_ca,
                     const char* names = kThisHost) {
  Owned<X509> cert(X509_new());
  check(cert != nullptr, "certificate allocation failed");
  X509_set_version(cert.get(), 2);
  Owned<BIGNUM> serial(BN_new());
  check(serial && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr,
        "serial number");
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  check(X509_set_pubkey(cert.get(), key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                                   -1, -1, 0) == 1,
        "subject name");
  X509* signer = issuer != nullptr ? issuer : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer name");

  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
  if (is_ca) {
    add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), &ctx, NID_basic_constraints, "CA:FALSE");
    add_extension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), &ctx, NID_subject_alt_name, names);
    add_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  }
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing failed");
  return cert;
}

std::string pem_of(X509* cert) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM encoding");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(EVP_PKEY* key) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM encoding");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  check(static_cast<bool>(out), "writing a PEM file failed");
}

}  // namespace

TestCa::TestCa(std::string common_name) {
  std::string pattern = (std::filesystem::temp_directory_path() / "fake-mg-ca-XXXXXX").string();
  check(::mkdtemp(pattern.data()) != nullptr, "no temporary folder");
  dir_ = pattern;

  try {
    Owned<EVP_PKEY> ca_key = new_key();
    Owned<X509> ca_cert = new_cert(ca_key.get(), common_name.c_str(), nullptr, ca_key.get(), true);
    Owned<EVP_PKEY> server_key = new_key();
    Owned<X509> server_cert = new_cert(server_key.get(), "127.0.0.1", ca_cert.get(), ca_key.get(), false);

    ca_pem_ = pem_of(ca_cert.get());
    cert_chain_pem_ = pem_of(server_cert.get()) + ca_pem_;
    key_pem_ = pem_of(server_key.get());
    Owned<EVP_PKEY> wrong_key = new_key();
    Owned<X509> wrong_cert = new_cert(wrong_key.get(), "wrong-host.invalid", ca_cert.get(), ca_key.get(), false,
                                      "DNS:wrong-host.invalid");
    wrong_host_chain_pem_ = pem_of(wrong_cert.get()) + ca_pem_;
    wrong_host_key_pem_ = pem_of(wrong_key.get());
    write_file(ca_file(), ca_pem_);
    write_file(cert_file(), cert_chain_pem_);
    write_file(key_file(), key_pem_);
    ::chmod(key_file().c_str(), 0600);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    throw;
  }
}

TestCa::TestCa(TestCa&& other) noexcept
    : dir_(std::move(other.dir_)),
      ca_pem_(std::move(other.ca_pem_)),
      cert_chain_pem_(std::move(other.cert_chain_pem_)),
      key_pem_(std::move(other.key_pem_)),
      wrong_host_chain_pem_(std::move(other.wrong_host_chain_pem_)),
      wrong_host_key_pem_(std::move(other.wrong_host_key_pem_)) {
  other.dir_.clear();
}

TestCa::~TestCa() {
  if (dir_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace fake_mg
