#pragma once
// Machine-scope data protection on Linux: AES-256-GCM under a 32-byte machine
// secret kept in an owner-only (0600) file that only root can read when the
// agent runs as root. The caller's entropy is the additional authenticated
// data, so a blob opens only with the same entropy on the same machine.
//
// Blob: "MGDP", version byte 1, 12-byte nonce, ciphertext, 16-byte tag.

#include <filesystem>

#include "manager/src/platform/data_protection.hpp"

namespace manager::platform {

class MachineDataProtection final : public DataProtection {
 public:
  // The file name of the machine secret inside the platform folder.
  static constexpr const char* kSecretFileName = "machine-secret";

  // `secret_file` is created (with its folder, 0700) by the first protect.
  explicit MachineDataProtection(std::filesystem::path secret_file) : secret_file_(std::move(secret_file)) {}

  base::Result<std::vector<std::byte>, OsError> protect(std::span<const std::byte> data,
                                                       std::span<const std::byte> entropy) override;
  base::Result<std::vector<std::byte>, OsError> unprotect(std::span<const std::byte> blob,
                                                         std::span<const std::byte> entropy) override;

 private:
  std::filesystem::path secret_file_;
};

}  // namespace manager::platform
