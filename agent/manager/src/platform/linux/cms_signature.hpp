#pragma once
// Code signatures on Linux: a detached CMS (PKCS#7) SignedData over the
// file's content, appended to the file itself, so that the file that is
// checked is the file that is run and no second download can go astray:
//
//   <content> <signature: DER CMS SignedData> <its length: u32, big-endian> "MGCMSSIG"
//
// A file without that trailer is unsigned. Content above kMaxSignedContent
// is refused unread (see there). A signature counts when its digest
// matches the content, its signer certificate chains to one of the verifier's
// trust anchors (an anchor may be an intermediate: the chain stops there) and
// that certificate allows code signing (extended key usage). Which signer is
// acceptable for a purpose is the caller's judgement (its fingerprint).

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "manager/src/platform/code_signing.hpp"

namespace manager::platform {

inline constexpr std::string_view kCmsSignatureMagic = "MGCMSSIG";

// Windows' codes for the ways a signature fails, so callers see the same.
inline constexpr std::uint32_t kTrustBadDigest = 0x80096010;      // TRUST_E_BAD_DIGEST
inline constexpr std::uint32_t kCertUntrustedRoot = 0x800B0109;   // CERT_E_UNTRUSTEDROOT
inline constexpr std::uint32_t kCertWrongUsage = 0x800B0110;      // CERT_E_WRONG_USAGE
inline constexpr std::uint32_t kCryptBadMessage = 0x8009200D;     // CRYPT_E_BAD_MSG
inline constexpr std::uint32_t kTrustSubjectFormUnknown = 0x800B0003;  // TRUST_E_SUBJECT_FORM_UNKNOWN

// The most content a signature is checked over: 4 GiB, the most a signed
// Windows executable can hold (its signature's place is a 32-bit file
// offset). Checking means reading every byte, and anyone may put a sparse
// file of terabytes with a signature appended where a process runs from; a
// larger file is refused without reading it, a verdict that stays true for
// that version of the file.
inline constexpr std::uint64_t kMaxSignedContent = std::uint64_t{1} << 32;

class CmsSignatureVerifier final : public SignatureVerifier {
 public:
  // `anchors_pem`: one or more PEM certificates. Fails when none reads.
  static base::Result<CmsSignatureVerifier> from_pem(std::string_view anchors_pem);
  static base::Result<CmsSignatureVerifier> from_file(const std::filesystem::path& anchors_file);

  using SignatureVerifier::signer;
  base::Result<CodeSigner, SignatureError> signer(std::string_view path, std::stop_token stop) const override;

 private:
  struct Anchors;
  explicit CmsSignatureVerifier(std::shared_ptr<const Anchors> anchors) : anchors_(std::move(anchors)) {}
  std::shared_ptr<const Anchors> anchors_;
};

// A verifier whose anchors are read from a file when a verification needs
// them and kept until `release()`. A system's store of about 150
// certificates takes 0.8 MB once parsed, and verifications come in runs (a
// posture collection), so between runs none of it is held; a store the
// system updated counts from the next run on. A file that does not read gives
// every verification of the run an untrusted root.
class AnchorFileVerifier final : public SignatureVerifier {
 public:
  explicit AnchorFileVerifier(std::filesystem::path anchors_file);

  using SignatureVerifier::signer;
  base::Result<CodeSigner, SignatureError> signer(std::string_view path, std::stop_token stop) const override;
  void release() const override;

 private:
  std::filesystem::path file_;
  mutable std::mutex mutex_;
  // Unset until a verification reads the file; null when it did not read.
  mutable std::optional<std::shared_ptr<const CmsSignatureVerifier>> loaded_;
};

// `content` followed by a signature made with the PEM certificate and key
// (and the PEM certificates of `chain`, carried for the verifier): what a
// release build does to its installer, and what tests sign with.
base::Result<std::string> append_cms_signature(std::string_view content, std::string_view cert_pem,
                                               std::string_view key_pem, std::string_view chain_pem = {});

}  // namespace manager::platform
