#pragma once
// Who signed an executable: the verified signature's signer certificate,
// reduced to what the posture reports of it. The verification judges nothing
// beyond the signature's validity.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "manager/src/platform/os_error.hpp"

namespace manager::platform {

struct CodeSigner {
  // The subject's common name (OID 2.5.4.3), when it has one.
  std::optional<std::string> common_name;
  // SHA-1 of the certificate's DER encoding, 40 lower-case hex digits.
  std::string thumbprint;
  // The rest of the subject (OIDs 2.5.4.10, 2.5.4.11, 2.5.4.6), when present.
  std::optional<std::string> organization = std::nullopt;
  std::optional<std::string> organization_unit = std::nullopt;
  std::optional<std::string> country = std::nullopt;
  // SHA-256 of the certificate's DER encoding, 64 lower-case hex digits: what
  // a pinned signer is compared with (SHA-1 is too weak to pin on).
  std::string sha256_fingerprint = {};

  // The subject fields as the log shows them: `Name { common_name:
  // Some("Acme"), organization: None, organization_unit: None, country: None }`.
  std::string name_diagnostic() const;

  friend bool operator==(const CodeSigner&, const CodeSigner&) = default;
};

struct SignatureError {
  enum class Kind {
    Unsigned,          // the file carries no signature
    LeafCertNotFound,  // verified, but no signer certificate could be taken
    IoError,           // anything else; `error` says what
  };
  Kind kind = Kind::Unsigned;
  OsError error;

  // "Unsigned", "LeafCertNotFound", "IoError(<error>)".
  std::string message() const;
  // A finding about the file's signature (none, a digest that does not
  // match, a signer that is not trusted or not fit, a signature or file the
  // trust provider refuses), as opposed to a failure to read the file or a
  // verification cut short: the same version of the file gives the same
  // finding again.
  bool is_finding() const;
  friend bool operator==(const SignatureError&, const SignatureError&) = default;
};

class SignatureVerifier {
 public:
  virtual ~SignatureVerifier() = default;

  // Verifies the file's embedded signature and reads its signer. Blocks;
  // thread-safe, several verifications may run at once. Once `stop` is
  // requested the verification reads no further and fails with
  // kOperationAborted (no finding).
  virtual base::Result<CodeSigner, SignatureError> signer(std::string_view path, std::stop_token stop) const = 0;
  base::Result<CodeSigner, SignatureError> signer(std::string_view path) const { return signer(path, {}); }
  // A run of verifications ended: what the verifier keeps only to serve them
  // may go. The next verification builds it again. Thread-safe.
  virtual void release() const {}
};

}  // namespace manager::platform
