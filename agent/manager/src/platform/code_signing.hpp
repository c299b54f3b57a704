#pragma once
// Who signed an executable: the verified signature's signer certificate,
// reduced to what the posture reports of it. The verification judges nothing
// beyond the signature's validity.

#include <optional>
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
  friend bool operator==(const SignatureError&, const SignatureError&) = default;
};

class SignatureVerifier {
 public:
  virtual ~SignatureVerifier() = default;

  // Verifies the file's embedded signature and reads its signer. Blocks;
  // thread-safe, several verifications may run at once.
  virtual base::Result<CodeSigner, SignatureError> signer(std::string_view path) const = 0;
};

}  // namespace manager::platform
