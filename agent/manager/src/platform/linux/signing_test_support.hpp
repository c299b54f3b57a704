/*
 * Generates short-lived EC certificates in memory and hands them out as PEM text, so tests need no
 * stored keys. make_cert builds and signs one certificate, identity converts it to text and frees
 * the OpenSSL objects, and make_test_pki arranges these steps into two separate trees. An issuer
 * must stay unconverted until its last child is signed. Failures covered by `check` surface as
 * exceptions.
 */
#pragma once
// Certificates for signature tests, made at test time: a root, a code
// signer under it, a second signer under the same root, a certificate under
// it that may not sign code, and a signer under a root of its own.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

namespace manager::platform::testing {

struct TestIdentity {
  std::string cert_pem;
  std::string key_pem;
};

struct TestPki {
  TestIdentity root;
  TestIdentity signer;         // CN=Marrowgate Release, O=Marrowgate Inc, C=US; code signing
  TestIdentity second_signer;  // same root, its own key and name; code signing
  TestIdentity no_code_signing;
  TestIdentity foreign_root;
  TestIdentity foreign_signer;  // same name as `signer`, under `foreign_root`
};

namespace detail {

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The data pointer refers to memory owned by the BIO, so the text is copied before the BIO is
// freed.
inline std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

inline std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase are given, so the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// Holds plain owning pointers with no destructor; passing it to `identity` is what releases them.
struct Made {
  X509* cert;
  EVP_PKEY* key;
};

// `issuer` null: self-signed.
inline Made make_cert(const char* cn, const char* org, const char* country, const Made* issuer, bool ca,
                      const char* eku) {
  // Shared by all calls in the process, so certificates under one issuer get different serial
  // numbers. The increment comes before use, so the first certificate has serial 2.
  static long serial = 1;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key");
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 version 3, the version that allows the extensions
  // added below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
  // Starting an hour in the past keeps a small clock difference from making the new certificate
  // not yet valid. It ends 365 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  auto add = [name](const char* field, const char* value) {
    // A null value leaves the attribute out of the name, as for the second signer's country.
    if (value != nullptr) {
      X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value), -1, -1,
                                 0);
    }
  };
  add("C", country);
  add("O", org);
  add("CN", cn);
  // The name is copied, so this has to follow the `add` calls; otherwise a self-signed certificate
  // would get an empty issuer.
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer->cert) : name);
  X509_set_pubkey(cert, key);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer->cert : cert, cert, nullptr, nullptr, 0);
  auto ext = [&](int nid, const char* value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(e != nullptr, "extension");
    // The certificate takes its own copy of the extension, which is why `e` is freed right after.
    X509_add_ext(cert, e, -1);
    X509_EXTENSION_free(e);
  };
  ext(NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  ext(NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  if (eku != nullptr) ext(NID_ext_key_usage, eku);
  // Signing comes last because the signature covers the names, key, dates and extensions set
  // above. X509_sign returns the signature's length, or 0 on failure.
  check(X509_sign(cert, issuer != nullptr ? issuer->key : key, EVP_sha256()) > 0, "sign");
  return {cert, key};
}

// Consumes `made`: its pointers are invalid afterwards, so it must not be used again as an issuer.
inline TestIdentity identity(Made made) {
  TestIdentity id{pem_of(made.cert), pem_of(made.key)};
  X509_free(made.cert);
  EVP_PKEY_free(made.key);
  return id;
}

}  // namespace detail

inline TestPki make_test_pki() {
  using detail::make_cert;
  TestPki pki;
  detail::Made root = make_cert("Marrowgate Test Root", "Marrowgate Inc", "US", nullptr, true, nullptr);
  pki.signer = detail::identity(make_cert("Marrowgate Release", "Marrowgate Inc", "US", &root, false, "codeSigning"));
  pki.second_signer = detail::identity(make_cert("Other Release", "Other Org", nullptr, &root, false, "codeSigning"));
  pki.no_code_signing =
      detail::identity(make_cert("Marrowgate Web", "Marrowgate Inc", "US", &root, false, "serverAuth"));
  detail::Made foreign = make_cert("Foreign Root", "Foreign", "DE", nullptr, true, nullptr);
  // The subject equals that of `signer` while key and issuer differ, so a test can tell a check of
  // the name alone from a check of the chain.
  pki.foreign_signer =
      detail::identity(make_cert("Marrowgate Release", "Marrowgate Inc", "US", &foreign, false, "codeSigning"));
  // The roots are converted only now, since this frees the keys that signed the certificates
  // above.
  pki.root = detail::identity(root);
  pki.foreign_root = detail::identity(foreign);
  return pki;
}

// The SHA-256 fingerprint of a PEM certificate, 64 lower-case hex digits.
inline std::string sha256_fingerprint(const std::string& cert_pem) {
  // The BIO reads the string in place without copying it, so `cert_pem` has to outlive the BIO.
  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  detail::check(cert != nullptr, "read");
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  X509_digest(cert, EVP_sha256(), md.data(), &n);
  X509_free(cert);
  std::string hex;
  static constexpr char kHex[] = "0123456789abcdef";
  // SHA-256 yields 32 bytes, hence 64 digits. The high half of a byte goes first: 0xAF becomes
  // "af".
  for (unsigned int i = 0; i < n; ++i) {
    hex.push_back(kHex[md[i] >> 4]);
    hex.push_back(kHex[md[i] & 0xf]);
  }
  return hex;
}

}  // namespace manager::platform::testing
