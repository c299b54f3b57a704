/*
 * Encrypts and decrypts byte blobs with AES-256-GCM under a secret that is read from disk on every
 * call, so the object itself holds only the path. Protecting loads the secret, creates it if the
 * file is missing, and fills one buffer with header, nonce, ciphertext and tag. Unprotecting
 * checks the header before it looks for the secret and never creates one. Both must feed OpenSSL
 * in the same order: key and nonce, then entropy, then data.
 */
#include "manager/src/platform/linux/machine_data_protection.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "manager/src/platform/linux/errno_error.hpp"
#include "manager/src/platform/unique_fd.hpp"
#include "manager/src/platform/private_files.hpp"

namespace manager::platform {

namespace {

constexpr std::size_t kSecretSize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::string_view kMagic = "MGDP";
constexpr std::byte kVersion{1};
constexpr std::size_t kHeaderSize = 4 + 1;

// Wipes the key bytes on destruction with a call the compiler may not drop. It is passed around by
// unique_ptr, so handing it on moves a pointer and leaves no second copy of the bytes.
struct Secret {
  std::array<unsigned char, kSecretSize> bytes{};
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};


using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

base::unexpected<OsError> fail(std::uint32_t code) { return base::unexpected(OsError::of(code)); }
// Reads errno at once, so call it before anything else that could change errno.
base::unexpected<OsError> fail_errno() { return base::unexpected(os_error_from_errno(errno)); }

bool read_exact(int fd, unsigned char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, out, size);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended early, which counts as a failure just like a read error.
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The secret must be a regular owner-only file of this account: a secret
// that others could have read protects nothing.
base::Result<std::unique_ptr<Secret>, OsError> read_secret(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_errno();
  // The mask 077 covers every group and other bit: 0600 and 0400 pass, 0644 leaves 044 and is
  // refused.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
    return fail(OsError::kAccessDenied);
  }
  if (st.st_size != static_cast<off_t>(kSecretSize)) return fail(OsError::kBadKeyState);
  auto secret = std::make_unique<Secret>();
  if (!read_exact(fd, secret->bytes.data(), kSecretSize)) return fail(OsError::kBadKeyState);
  return secret;
}

base::Result<std::unique_ptr<Secret>, OsError> load_secret(const std::filesystem::path& path) {
  // O_NOFOLLOW refuses a symbolic link as the last path part, and O_NONBLOCK keeps the open from
  // hanging on a FIFO, which the regular-file check then rejects.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fail_errno();
  return read_secret(fd.get());
}

// Creates the secret once; when another process wins the race, its secret is
// the one used.
base::Result<std::unique_ptr<Secret>, OsError> create_secret(const std::filesystem::path& path) {
  if (auto dir = ensure_private_directory(path.parent_path()); !dir) return base::unexpected(dir.error());
  auto secret = std::make_unique<Secret>();
  if (RAND_bytes(secret->bytes.data(), static_cast<int>(kSecretSize)) != 1) return fail(OsError::kGenFailure);

  // The temporary file lies in the secret's own folder because a hard link cannot cross file
  // systems. mkostemp overwrites the six X characters in place.
  std::string temp = path.string() + ".tmp-XXXXXX";
  {
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd.valid()) return fail_errno();
    std::size_t done = 0;
    while (done < kSecretSize) {
      const ssize_t n = ::write(fd.get(), secret->bytes.data() + done, kSecretSize - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The error is taken before unlink, which may set errno itself.
        auto error = os_error_from_errno(errno);
        ::unlink(temp.c_str());
        return base::unexpected(std::move(error));
      }
      done += static_cast<std::size_t>(n);
    }
    // The content is synced before the file gets its final name, so that name does not appear
    // ahead of the full 32 bytes.
    if (::fchmod(fd.get(), 0600) != 0 || ::fsync(fd.get()) != 0) {
      auto error = os_error_from_errno(errno);
      ::unlink(temp.c_str());
      return base::unexpected(std::move(error));
    }
  }
  // Unlike rename, link fails when the target exists, so a secret already in use is not replaced
  // and its blobs still open.
  const int linked = ::link(temp.c_str(), path.c_str());
  const int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked != 0) {
    if (link_errno == EEXIST) return load_secret(path);
    return base::unexpected(os_error_from_errno(link_errno));
  }
  return secret;
}

}  // namespace

base::Result<std::vector<std::byte>, OsError> MachineDataProtection::protect(std::span<const std::byte> data,
                                                                            std::span<const std::byte> entropy) {
  auto secret = load_secret(secret_file_);
  // Only a missing file leads to a new secret. A file with wrong permissions or size stays an
  // error, as replacing it would make earlier blobs unreadable.
  if (!secret && secret.error().code == OsError::kFileNotFound) secret = create_secret(secret_file_);
  if (!secret) return base::unexpected(secret.error());

  // The size is exact because GCM adds no padding: 14 bytes of data give 5 + 12 + 14 + 16 = 47,
  // and empty data gives 33.
  std::vector<std::byte> blob(kHeaderSize + kNonceSize + data.size() + kTagSize);
  std::memcpy(blob.data(), kMagic.data(), kMagic.size());
  blob[4] = kVersion;
  auto* nonce = reinterpret_cast<unsigned char*>(blob.data() + kHeaderSize);
  auto* out = nonce + kNonceSize;
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return fail(OsError::kGenFailure);

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, (*secret)->bytes.data(), nonce) != 1) {
    return fail(OsError::kGenFailure);
  }
  // A null output pointer tells OpenSSL that the input is authenticated but not encrypted. It has
  // to come before any data.
  if (!entropy.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                                            reinterpret_cast<const unsigned char*>(entropy.data()),
                                            static_cast<int>(entropy.size())) != 1) {
    return fail(OsError::kGenFailure);
  }
  if (!data.empty() && EVP_EncryptUpdate(ctx.get(), out, &len, reinterpret_cast<const unsigned char*>(data.data()),
                                         static_cast<int>(data.size())) != 1) {
    return fail(OsError::kGenFailure);
  }
  // In GCM the final call writes no bytes, so the tag can go right behind the ciphertext. The tag
  // exists only after that call.
  if (EVP_EncryptFinal_ex(ctx.get(), out + data.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), out + data.size()) != 1) {
    return fail(OsError::kGenFailure);
  }
  return blob;
}

base::Result<std::vector<std::byte>, OsError> MachineDataProtection::unprotect(std::span<const std::byte> blob,
                                                                              std::span<const std::byte> entropy) {
  // The length test comes first, so the header reads stay in bounds and the size subtraction below
  // cannot wrap. The smallest blob has 33 bytes.
  if (blob.size() < kHeaderSize + kNonceSize + kTagSize ||
      std::memcmp(blob.data(), kMagic.data(), kMagic.size()) != 0 || blob[4] != kVersion) {
    return fail(OsError::kInvalidData);
  }
  auto secret = load_secret(secret_file_);
  if (!secret) {
    // No secret on this machine: the blob was made elsewhere.
    if (secret.error().code == OsError::kFileNotFound) return fail(OsError::kBadKeyState);
    return base::unexpected(secret.error());
  }

  const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data() + kHeaderSize);
  const auto* in = nonce + kNonceSize;
  const std::size_t size = blob.size() - kHeaderSize - kNonceSize - kTagSize;
  std::vector<std::byte> plain(size);
  auto* out = reinterpret_cast<unsigned char*>(plain.data());

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, (*secret)->bytes.data(), nonce) != 1) {
    return fail(OsError::kGenFailure);
  }
  if (!entropy.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                                            reinterpret_cast<const unsigned char*>(entropy.data()),
                                            static_cast<int>(entropy.size())) != 1) {
    return fail(OsError::kGenFailure);
  }
  if (size > 0 && EVP_DecryptUpdate(ctx.get(), out, &len, in, static_cast<int>(size)) != 1) {
    return fail(OsError::kInvalidData);
  }
  // The cast is needed only because the control call takes a non-const pointer; setting the tag
  // reads from it. The tag must be set before the final call, which compares it.
  auto* tag = const_cast<unsigned char*>(in + size);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + size, &len) != 1) {
    // Decryption has already written plaintext when the tag is checked, so the unauthenticated
    // bytes are wiped before the error returns.
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail(OsError::kInvalidData);
  }
  return plain;
}

}  // namespace manager::platform
