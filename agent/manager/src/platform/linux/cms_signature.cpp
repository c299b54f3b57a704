#include "manager/src/platform/linux/cms_signature.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "manager/src/platform/linux/errno_error.hpp"
#include "manager/src/platform/linux/unique_fd.hpp"

namespace manager::platform {

namespace {

constexpr std::size_t kTrailerSize = 4 + kCmsSignatureMagic.size();

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

struct CertStackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using CertStack = std::unique_ptr<STACK_OF(X509), CertStackFree>;

std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

BioPtr memory_bio(std::string_view bytes) {
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// Every certificate of a PEM text, in order.
CertStack read_certificates(std::string_view pem) {
  CertStack certs(sk_X509_new_null());
  if (pem.empty()) return certs;
  BioPtr bio = memory_bio(pem);
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) sk_X509_push(certs.get(), cert);
  ERR_clear_error();  // the end of the text reads as an error
  return certs;
}

SignatureError io_error(std::uint32_t code, std::string text) {
  return SignatureError{SignatureError::Kind::IoError, OsError(code, std::move(text))};
}

SignatureError errno_error(int err) {
  return SignatureError{SignatureError::Kind::IoError, os_error_from_errno(err)};
}

// The file mapped read-only for the length of one verification.
class MappedFile {
 public:
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  static base::Result<std::unique_ptr<MappedFile>, SignatureError> open(std::string_view path) {
    const std::string name(path);
    UniqueFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno_error(errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_error(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(errno_error(EISDIR));
    auto file = std::make_unique<MappedFile>();
    file->size_ = static_cast<std::size_t>(st.st_size);
    if (file->size_ == 0) return file;
    void* data = ::mmap(nullptr, file->size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (data == MAP_FAILED) return std::unexpected(errno_error(errno));
    file->data_ = data;
    return file;
  }

  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

std::optional<std::string> subject_field(X509* cert, int nid) {
  X509_NAME* name = X509_get_subject_name(cert);
  const int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return std::nullopt;
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
  if (length < 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return text;
}

std::string digest_hex(X509* cert, const EVP_MD* md) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (X509_digest(cert, md, digest.data(), &length) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
}

CodeSigner describe_signer(X509* cert) {
  CodeSigner signer;
  signer.common_name = subject_field(cert, NID_commonName);
  signer.thumbprint = digest_hex(cert, EVP_sha1());
  signer.organization = subject_field(cert, NID_organizationName);
  signer.organization_unit = subject_field(cert, NID_organizationalUnitName);
  signer.country = subject_field(cert, NID_countryName);
  signer.sha256_fingerprint = digest_hex(cert, EVP_sha256());
  return signer;
}

}  // namespace

struct CmsSignatureVerifier::Anchors {
  StorePtr store;
};

base::Result<CmsSignatureVerifier> CmsSignatureVerifier::from_pem(std::string_view anchors_pem) {
  CertStack certs = read_certificates(anchors_pem);
  if (sk_X509_num(certs.get()) == 0) return std::unexpected(base::Error("no trust anchor certificate found"));
  StorePtr store(X509_STORE_new());
  if (!store) return std::unexpected(base::Error(openssl_error_text()));
  for (int i = 0; i < sk_X509_num(certs.get()); ++i) {
    if (X509_STORE_add_cert(store.get(), sk_X509_value(certs.get(), i)) != 1) {
      return std::unexpected(base::Error(openssl_error_text()));
    }
  }
  // The anchors are pinned, not a public root program: an intermediate given
  // as an anchor ends the chain. The usage is checked below as code signing,
  // which OpenSSL's CMS purpose (S/MIME) would refuse.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  auto anchors = std::make_shared<Anchors>();
  anchors->store = std::move(store);
  return CmsSignatureVerifier(std::move(anchors));
}

base::Result<CmsSignatureVerifier> CmsSignatureVerifier::from_file(const std::filesystem::path& anchors_file) {
  std::ifstream in(anchors_file, std::ios::binary);
  if (!in) return std::unexpected(base::Error("Unable to read trust anchors " + anchors_file.string()));
  std::ostringstream text;
  text << in.rdbuf();
  return from_pem(text.str());
}

base::Result<CodeSigner, SignatureError> CmsSignatureVerifier::signer(std::string_view path) const {
  auto file = MappedFile::open(path);
  if (!file) return std::unexpected(file.error());
  const std::string_view bytes = (*file)->bytes();
  if (bytes.size() < kTrailerSize || !bytes.ends_with(kCmsSignatureMagic)) {
    return std::unexpected(SignatureError{SignatureError::Kind::Unsigned, {}});
  }
  const auto* len_bytes = reinterpret_cast<const unsigned char*>(bytes.data() + bytes.size() - kTrailerSize);
  const std::size_t sig_len = (std::size_t{len_bytes[0]} << 24) | (std::size_t{len_bytes[1]} << 16) |
                              (std::size_t{len_bytes[2]} << 8) | std::size_t{len_bytes[3]};
  if (sig_len == 0 || sig_len > bytes.size() - kTrailerSize) {
    return std::unexpected(io_error(kCryptBadMessage, "Invalid cryptographic message type."));
  }
  const std::size_t content_len = bytes.size() - kTrailerSize - sig_len;
  const std::string_view content = bytes.substr(0, content_len);
  const std::string_view signature = bytes.substr(content_len, sig_len);

  ERR_clear_error();
  BioPtr sig_bio = memory_bio(signature);
  CmsPtr cms(d2i_CMS_bio(sig_bio.get(), nullptr));
  // An attached signature would vouch for the content it carries, not for
  // this file's.
  if (!cms || CMS_is_detached(cms.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(io_error(kCryptBadMessage, "Invalid cryptographic message type."));
  }
  // CMS_verify copies a memory BIO's content into one of its own, which
  // OpenSSL 3.0 leaks on some failures (a signer certificate that does not
  // verify): a pass-through filter in front keeps it reading ours.
  BioPtr content_bio(BIO_new(BIO_f_null()));
  if (!content_bio) return std::unexpected(io_error(kCryptBadMessage, openssl_error_text()));
  BIO_push(content_bio.get(), memory_bio(content).release());
  if (CMS_verify(cms.get(), nullptr, anchors_->store.get(), content_bio.get(), nullptr, CMS_BINARY) != 1) {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (ERR_GET_LIB(code) == ERR_LIB_CMS && ERR_GET_REASON(code) == CMS_R_CERTIFICATE_VERIFY_ERROR) {
      return std::unexpected(io_error(
          kCertUntrustedRoot,
          "A certificate chain processed, but terminated in a root certificate which is not trusted by the trust "
          "provider."));
    }
    return std::unexpected(io_error(kTrustBadDigest, "The digital signature of the object did not verify."));
  }

  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
  X509* leaf = signers != nullptr && sk_X509_num(signers) > 0 ? sk_X509_value(signers, 0) : nullptr;
  std::optional<CodeSigner> described;
  bool code_signing = false;
  if (leaf != nullptr) {
    code_signing = (X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) != 0 &&
                   (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) != 0;
    described = describe_signer(leaf);
  }
  sk_X509_free(signers);
  if (!described) return std::unexpected(SignatureError{SignatureError::Kind::LeafCertNotFound, {}});
  if (!code_signing) {
    return std::unexpected(
        io_error(kCertWrongUsage, "The certificate is not valid for the requested usage."));
  }
  return std::move(*described);
}

base::Result<std::string> append_cms_signature(std::string_view content, std::string_view cert_pem,
                                               std::string_view key_pem, std::string_view chain_pem) {
  ERR_clear_error();
  BioPtr cert_bio = memory_bio(cert_pem);
  X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  BioPtr key_bio = memory_bio(key_pem);
  KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!cert || !key) return std::unexpected(base::Error("Unable to read signing certificate or key: " + openssl_error_text()));
  CertStack chain = read_certificates(chain_pem);
  BioPtr content_bio = memory_bio(content);
  CmsPtr cms(CMS_sign(cert.get(), key.get(), chain.get(), content_bio.get(), CMS_BINARY | CMS_DETACHED));
  if (!cms) return std::unexpected(base::Error("Unable to sign: " + openssl_error_text()));
  unsigned char* der = nullptr;
  const int der_len = i2d_CMS_ContentInfo(cms.get(), &der);
  if (der_len <= 0) return std::unexpected(base::Error("Unable to encode signature: " + openssl_error_text()));
  std::string out(content);
  out.append(reinterpret_cast<const char*>(der), static_cast<std::size_t>(der_len));
  OPENSSL_free(der);
  const auto n = static_cast<std::uint32_t>(der_len);
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(kCmsSignatureMagic);
  return out;
}

}  // namespace manager::platform
