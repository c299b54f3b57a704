// A program file as the update and posture checks read it: content, a
// detached CMS signature and the trailer that gives its length. The whole
// input is the file. Verifying it against a fixed trust anchor (the seeds
// are signed under it) ends in a signer or a reason, never in OpenSSL
// errors left behind for the thread's next TLS or crypto call.
#include <openssl/err.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "manager/src/platform/linux/cms_signature.hpp"
#include "scratch_file.hpp"

namespace {

namespace platform = manager::platform;

void check(bool ok) {
  if (!ok) std::abort();
}

// CN=Fuzz Root, O=Marrowgate Fuzz (P-256, valid until 2126); the seeds'
// signer "CN=Fuzz Signer" is under it.
constexpr std::string_view kAnchor = R"(-----BEGIN CERTIFICATE-----
MIIBwjCCAWmgAwIBAgIUT+szJw4ARecMCBk84CeVM0rFzTUwCgYIKoZIzj0EAwIw
LjESMBAGA1UEAwwJRnV6eiBSb290MRgwFgYDVQQKDA9NYXJyb3dnYXRlIEZ1enow
IBcNMjYxMjE0MjExNTU1WhgPMjEyNjExMjAyMTE1NTVaMC4xEjAQBgNVBAMMCUZ1
enogUm9vdDEYMBYGA1UECgwPTWFycm93Z2F0ZSBGdXp6MFkwEwYHKoZIzj0CAQYI
KoZIzj0DAQcDQgAECUNyz8zfbenQdmJn8H+V934J49iNuDNm/bnvDE6lUp6zppGa
nSsWuLqkElnIembUxcD6au6/ieN/4zIQGIS63qNjMGEwHQYDVR0OBBYEFN2IZSMy
5cAfLyZSAYSNzxDjiySWMB8GA1UdIwQYMBaAFN2IZSMy5cAfLyZSAYSNzxDjiySW
MA8GA1UdEwEB/wQFMAMBAf8wDgYDVR0PAQH/BAQDAgIEMAoGCCqGSM49BAMCA0cA
MEQCID12LGkiENrccp0rgm18Ijnunzk1TuJh995O/EyqL9IEAiAzlzlCuB/JOn2t
nKxZimNnLTvpYjjHDa/ABEbmxjzhig==
-----END CERTIFICATE-----
)";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto verifier = platform::CmsSignatureVerifier::from_pem(kAnchor);
  check(verifier.has_value());
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto path = fuzz::scratch().write("program", std::span(data, size));

  const auto signer = verifier->signer(path.string());
  check(ERR_peek_error() == 0);
  const bool trailer = bytes.size() >= 12 && bytes.ends_with(platform::kCmsSignatureMagic);
  if (!signer) {
    check((signer.error().kind == platform::SignatureError::Kind::Unsigned) == !trailer);
    return 0;
  }
  check(trailer);
  check(signer->sha256_fingerprint.size() == 64 && signer->thumbprint.size() == 40);
  return 0;
}
