/*
 * Checks the CMS signature that a signed file carries at its end, and makes such signed content.
 * The layout is the content, a detached DER signature over it, the signature's length in four
 * big-endian bytes, then the magic; `append_cms_signature` writes it and `signer` reads it
 * backwards from the end of the file. `signer` opens the file once, and takes trailer, signature
 * and content through that one descriptor; the content streams into OpenSSL by way of `RangeBio`.
 * The chain must end in one of the anchors loaded by `from_pem`, and the first signer's
 * certificate must allow code signing before its details are returned. `AnchorFileVerifier` puts a
 * cache in front of this: it loads the anchors on first use and keeps the outcome until `release`.
 */
#include "manager/src/platform/linux/cms_signature.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/codec/hex.hpp"
#include "base/log/log.hpp"
#include "manager/src/platform/linux/errno_error.hpp"
#include "manager/src/platform/trusted_folders.hpp"
#include "manager/src/platform/unique_fd.hpp"

namespace manager::platform {

namespace {

constexpr std::string_view kLogTarget = "manager::platform::linux::cms_signature";
// The length field and the magic behind it: the least a signed file must hold.
constexpr std::size_t kTrailerSize = 4 + kCmsSignatureMagic.size();

// The free function is a template argument, so the pointers carry no extra state. It must return
// void, which BIO_free_all does and BIO_free does not.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

// Frees the certificates along with the stack, so whatever is pushed onto a `CertStack` belongs to
// it.
struct CertStackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using CertStack = std::unique_ptr<STACK_OF(X509), CertStackFree>;

// Takes the earliest queued error, usually nearest the cause, and drops the rest, so that they are
// not taken for errors of a later call on this thread.
std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

// The BIO reads `bytes` in place without a copy, so they must outlive it. The size is passed as an
// int, which bounds what may be given here.
BioPtr memory_bio(std::string_view bytes) {
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// Every certificate of a PEM text, in order.
CertStack read_certificates(std::string_view pem) {
  CertStack certs(sk_X509_new_null());
  // An empty view may have a null pointer, which BIO_new_mem_buf refuses. An absent chain in
  // `append_cms_signature` thus becomes an empty stack.
  if (pem.empty()) return certs;
  BioPtr bio = memory_bio(pem);
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) sk_X509_push(certs.get(), cert);
  ERR_clear_error();  // the end of the text reads as an error
  return certs;
}

SignatureError io_error(std::uint32_t code, std::string text) {
  return SignatureError{SignatureError::Kind::IoError, OsError(code, std::move(text))};
}

// Cancellation travels as ECANCELED, both from the check at the start of `signer` and from
// `RangeBio`, and becomes kOperationAborted here, so that callers can tell it from a failed read.
SignatureError errno_error(int err) {
  if (err == ECANCELED) return SignatureError{SignatureError::Kind::IoError, OsError::of(OsError::kOperationAborted)};
  return SignatureError{SignatureError::Kind::IoError, os_error_from_errno(err)};
}

// Largest signature read: a chain of a few certificates fits many times.
constexpr std::size_t kMaxSignatureSize = std::size_t{1} << 20;

// The file opened for one verification and read with pread, never mapped: a
// file truncated meanwhile gives short reads, not SIGBUS. Opening never
// waits (a FIFO put where an executable was), takes no controlling
// terminal, and anything but a regular file is refused before a byte is
// read.
class OpenedFile {
 public:
  static base::Result<OpenedFile, SignatureError> open(std::string_view path) {
    // The file may be an account's (a process's executable), on a file
    // system it serves: nothing is asked of one.
    auto opened = open_off_foreign_file_system(std::filesystem::path(path), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!opened) return std::unexpected(SignatureError{SignatureError::Kind::IoError, std::move(opened.error())});
    UniqueFd fd = std::move(*opened);
    struct stat st{};
    // Type and size come from the open descriptor, not the path, so they describe the very file
    // that is read even if the path is replaced meanwhile. The size is taken once; all later
    // offsets are computed from it.
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_error(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(errno_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    return OpenedFile(std::move(fd), static_cast<std::uint64_t>(st.st_size));
  }

  std::uint64_t size() const { return size_; }
  int fd() const { return fd_.get(); }

  // Exactly `length` bytes at `offset`; an error when the file ends first.
  base::Result<std::string, SignatureError> read(std::uint64_t offset, std::size_t length) const {
    // The whole buffer is allocated before reading, so a length taken from the file has to be
    // bounded first, as `signer` does with kMaxSignatureSize.
    std::string bytes(length, '\0');
    std::size_t done = 0;
    while (done < length) {
      // One pread may give fewer bytes than asked, so the loop goes on from where the last one
      // ended.
      const ssize_t n = ::pread(fd_.get(), bytes.data() + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(errno_error(errno));
      if (n == 0) return std::unexpected(errno_error(ENODATA));
      done += static_cast<std::size_t>(n);
    }
    return bytes;
  }

 private:
  OpenedFile(UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
  UniqueFd fd_;
  std::uint64_t size_ = 0;
};

// A read-only BIO over a range of an open file, read with pread: the signed
// content streams through the digest without being held in memory. Between
// two chunks it looks at `stop`: once that is requested it reads no more.
class RangeBio {
 public:
  // The range starts at the beginning of the file and ends before byte `length`. The descriptor is
  // borrowed and must stay open as long as this object reads.
  RangeBio(int fd, std::uint64_t length, std::stop_token stop) : fd_(fd), end_(length), stop_(std::move(stop)) {}

  // Owned by the caller; reads this object, which must outlive it.
  BioPtr bio() {
    BioPtr bio(BIO_new(method()));
    if (bio) BIO_set_data(bio.get(), this);
    return bio;
  }

  // True when a read failed or the file ended before the range did (it was
  // truncated meanwhile); `error` then says why.
  bool failed() const { return error_ != 0; }
  int error() const { return error_; }

 private:
  // Built once for the process and never freed, since every BIO made from it points to it. The
  // initialisation of a local static also makes the first use from several threads sound.
  static const BIO_METHOD* method() {
    static BIO_METHOD* made = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "file range");
      BIO_meth_set_create(m, [](BIO* b) {
        // OpenSSL refuses to read from a BIO that is not marked as initialised.
        BIO_set_init(b, 1);
        return 1;
      });
      BIO_meth_set_read_ex(m, [](BIO* b, char* out, std::size_t size, std::size_t* read) {
        return static_cast<RangeBio*>(BIO_get_data(b))->read(out, size, read);
      });
      BIO_meth_set_ctrl(m, [](BIO* b, int cmd, long, void*) -> long {
        // A failed read counts as the end too, so that a reader which asks for the end stops
        // instead of trying again.
        if (cmd == BIO_CTRL_EOF) {
          const auto* self = static_cast<RangeBio*>(BIO_get_data(b));
          return self->offset_ >= self->end_ || self->error_ != 0 ? 1 : 0;
        }
        return cmd == BIO_CTRL_FLUSH ? 1 : 0;
      });
      return m;
    }();
    return made;
  }

  // Answers 0 both at the end of the range and on a failure, so OpenSSL just sees shorter content
  // and the digest does not match. The reason stays in `error_`, which `signer` looks at before it
  // calls the signature bad.
  int read(char* out, std::size_t size, std::size_t* read) {
    *read = 0;
    if (error_ != 0 || offset_ >= end_ || size == 0) return 0;
    if (stop_.stop_requested()) {
      error_ = ECANCELED;
      return 0;
    }
    // Never reads past the range, or the signature and trailer would enter the digest. With 10000
    // bytes of content, 8192 already read and a buffer of 4096, this asks for 1808.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, end_ - offset_));
    for (;;) {
      const ssize_t n = ::pread(fd_, out, want, static_cast<off_t>(offset_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = errno;
        return 0;
      }
      if (n == 0) {
        error_ = ENODATA;  // truncated
        return 0;
      }
      offset_ += static_cast<std::uint64_t>(n);
      *read = static_cast<std::size_t>(n);
      return 1;
    }
  }

  int fd_;
  std::uint64_t offset_ = 0;
  std::uint64_t end_;
  std::stop_token stop_;
  // An errno value, 0 while all is well. The first failure sticks: later reads give nothing, so
  // content with a gap is never digested as if it were whole.
  int error_ = 0;
};

// The first subject entry of the type `nid` as UTF-8; nothing when there is none or it cannot be
// converted. The name and the entry belong to `cert`; only the converted text is freed here.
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

// The digest is over the certificate's whole DER encoding; the result is empty when it cannot be
// computed.
std::string digest_hex(X509* cert, const EVP_MD* md) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (X509_digest(cert, md, digest.data(), &length) != 1) return {};
  return base::codec::hex_encode(std::span<const std::uint8_t>(digest.data(), length));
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
  // A text without certificates is an error here; an empty store would only show later, as every
  // signature being untrusted.
  if (sk_X509_num(certs.get()) == 0) return std::unexpected(base::Error("no trust anchor certificate found"));
  StorePtr store(X509_STORE_new());
  if (!store) return std::unexpected(base::Error(openssl_error_text()));
  for (int i = 0; i < sk_X509_num(certs.get()); ++i) {
    // The store takes its own reference to each certificate, so the stack may be freed on return.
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
  // An empty file leaves the text empty, which `from_pem` answers with its error about missing
  // anchors.
  text << in.rdbuf();
  return from_pem(text.str());
}

base::Result<CodeSigner, SignatureError> CmsSignatureVerifier::signer(std::string_view path,
                                                                      std::stop_token stop) const {
  if (stop.stop_requested()) return std::unexpected(errno_error(ECANCELED));
  auto file = OpenedFile::open(path);
  if (!file) return std::unexpected(file.error());
  const std::uint64_t size = file->size();
  // A file too short for a trailer is unsigned, not damaged. The check also keeps `size -
  // kTrailerSize` below from wrapping around.
  if (size < kTrailerSize) return std::unexpected(SignatureError{SignatureError::Kind::Unsigned, {}});
  auto trailer = file->read(size - kTrailerSize, kTrailerSize);
  if (!trailer) return std::unexpected(trailer.error());
  if (!trailer->ends_with(kCmsSignatureMagic)) {
    return std::unexpected(SignatureError{SignatureError::Kind::Unsigned, {}});
  }
  const auto* len_bytes = reinterpret_cast<const unsigned char*>(trailer->data());
  // Most significant byte first: 00 00 05 DC gives 5 * 256 + 220 = 1500.
  const std::size_t sig_len = (std::size_t{len_bytes[0]} << 24) | (std::size_t{len_bytes[1]} << 16) |
                              (std::size_t{len_bytes[2]} << 8) | std::size_t{len_bytes[3]};
  // The length comes from the file and is not yet vouched for. The bound by the file's size keeps
  // `content_len` from wrapping, the fixed one limits the memory `read` allocates. A signature
  // over empty content passes.
  if (sig_len == 0 || sig_len > size - kTrailerSize || sig_len > kMaxSignatureSize) {
    return std::unexpected(io_error(kCryptBadMessage, "Invalid cryptographic message type."));
  }
  const std::uint64_t content_len = size - kTrailerSize - sig_len;
  if (content_len > kMaxSignedContent) {
    return std::unexpected(io_error(kTrustSubjectFormUnknown,
                                    "The form specified for the subject is not one supported or known by the "
                                    "specified trust provider."));
  }
  auto signature = file->read(content_len, sig_len);
  if (!signature) return std::unexpected(signature.error());

  // Errors left on this thread by earlier calls would otherwise be mistaken for this
  // verification's below.
  ERR_clear_error();
  BioPtr sig_bio = memory_bio(*signature);
  CmsPtr cms(d2i_CMS_bio(sig_bio.get(), nullptr));
  // An attached signature would vouch for the content it carries, not for
  // this file's.
  if (!cms || CMS_is_detached(cms.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(io_error(kCryptBadMessage, "Invalid cryptographic message type."));
  }
  // Content OpenSSL reads through our own BIO: it copies a memory BIO's
  // content and leaks that copy on some failures.
  RangeBio content(file->fd(), content_len, std::move(stop));
  // Declared after `content`, which it reads through, so that it is destroyed first.
  BioPtr content_bio = content.bio();
  if (!content_bio) return std::unexpected(io_error(kCryptBadMessage, openssl_error_text()));
  // No extra certificates are passed, so the signer's must be in the signature itself. CMS_BINARY
  // digests the bytes as they are, without converting line ends, and has to match the flag used
  // for signing.
  const int verified = CMS_verify(cms.get(), nullptr, anchors_->store.get(), content_bio.get(), nullptr, CMS_BINARY);
  if (verified != 1) {
    // The last error is the one that names the failed step; it must be read before the queue is
    // cleared.
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (ERR_GET_LIB(code) == ERR_LIB_CMS && ERR_GET_REASON(code) == CMS_R_CERTIFICATE_VERIFY_ERROR) {
      return std::unexpected(io_error(
          kCertUntrustedRoot,
          "A certificate chain processed, but terminated in a root certificate which is not trusted by the trust "
          "provider."));
    }
    // A file cut short (or unreadable) while it was read is no verdict on it.
    if (content.failed()) return std::unexpected(errno_error(content.error()));
    return std::unexpected(io_error(kTrustBadDigest, "The digital signature of the object did not verify."));
  }

  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
  X509* leaf = signers != nullptr && sk_X509_num(signers) > 0 ? sk_X509_value(signers, 0) : nullptr;
  std::optional<CodeSigner> described;
  bool code_signing = false;
  if (leaf != nullptr) {
    // Without an extended key usage extension OpenSSL reports every usage bit as set, so its
    // presence is tested first: a certificate that does not name code signing is refused.
    code_signing = (X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) != 0 &&
                   (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) != 0;
    described = describe_signer(leaf);
  }
  // Only the stack is ours; the certificates in it belong to `cms`. The leaf is described before
  // this and not touched afterwards.
  sk_X509_free(signers);
  if (!described) return std::unexpected(SignatureError{SignatureError::Kind::LeafCertNotFound, {}});
  if (!code_signing) {
    return std::unexpected(
        io_error(kCertWrongUsage, "The certificate is not valid for the requested usage."));
  }
  return std::move(*described);
}

AnchorFileVerifier::AnchorFileVerifier(std::filesystem::path anchors_file) : file_(std::move(anchors_file)) {}

base::Result<CodeSigner, SignatureError> AnchorFileVerifier::signer(std::string_view path,
                                                                    std::stop_token stop) const {
  std::shared_ptr<const CmsSignatureVerifier> verifier;
  {
    // Read under the lock: verifications that start together share one read.
    std::lock_guard lock(mutex_);
    // A failed read is remembered as well, as a null verifier: until `release`, later calls are
    // refused without reading the file or logging again.
    if (!loaded_) {
      auto read = CmsSignatureVerifier::from_file(file_);
      if (read) {
        loaded_ = std::make_shared<const CmsSignatureVerifier>(std::move(*read));
      } else {
        MG_WARN("Unable to read the trusted certificates {}: {}", file_.string(), read.error().diagnostic());
        loaded_ = nullptr;
      }
    }
    // The copy keeps the verifier alive if `release` comes during a verification, and lets the
    // slow check run without the lock.
    verifier = *loaded_;
  }
  if (!verifier) {
    return std::unexpected(SignatureError{
        SignatureError::Kind::IoError, OsError(kCertUntrustedRoot, "No trusted root certificates are available.")});
  }
  return verifier->signer(path, std::move(stop));
}

// The next `signer` call reads the anchors file again, which is how a changed file, or one that
// was unreadable before, is taken up. Verifications under way finish with the anchors they hold.
void AnchorFileVerifier::release() const {
  std::lock_guard lock(mutex_);
  loaded_.reset();
}

// Content that already ends in a signature is signed whole, old trailer included; `signer` then
// sees only the new, outermost one.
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
  // Detached, because `signer` refuses a signature that carries its content. The signing
  // certificate is embedded by default and the chain is added to it, so the verifier needs nothing
  // but the anchors.
  CmsPtr cms(CMS_sign(cert.get(), key.get(), chain.get(), content_bio.get(), CMS_BINARY | CMS_DETACHED));
  if (!cms) return std::unexpected(base::Error("Unable to sign: " + openssl_error_text()));
  unsigned char* der = nullptr;
  // With a null pointer given, OpenSSL allocates the buffer itself, hence the OPENSSL_free once it
  // is copied.
  const int der_len = i2d_CMS_ContentInfo(cms.get(), &der);
  if (der_len <= 0) return std::unexpected(base::Error("Unable to encode signature: " + openssl_error_text()));
  std::string out(content);
  out.append(reinterpret_cast<const char*>(der), static_cast<std::size_t>(der_len));
  OPENSSL_free(der);
  const auto n = static_cast<std::uint32_t>(der_len);
  // The byte order `signer` decodes: a signature of 1500 bytes is written as 00 00 05 DC.
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(kCmsSignatureMagic);
  return out;
}

}  // namespace manager::platform
