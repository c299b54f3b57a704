/*
 * Packs data into a blob laid out as the marker, one byte of entropy length, the entropy itself,
 * then the data with its bits flipped. unprotect checks those parts in that order and gives the
 * data back only when the caller's entropy equals the stored one. Each call is logged before a
 * scripted error can end it.
 */
#include "manager/src/platform/fake/fake_data_protection.hpp"

#include <algorithm>
#include <string_view>

namespace manager::platform::fake {

namespace {
constexpr std::string_view kMagic = "FAKEDP";
}

base::Result<std::vector<std::byte>, OsError> FakeDataProtection::protect(std::span<const std::byte> data,
                                                                         std::span<const std::byte> entropy) {
  std::lock_guard lock(mutex_);
  calls_.emplace_back("protect");
  if (protect_error) return base::unexpected(*protect_error);
  std::vector<std::byte> blob;
  for (char c : kMagic) blob.push_back(static_cast<std::byte>(c));
  // One byte holds the length, so entropy of up to 255 bytes can be read back. With 2 bytes of
  // entropy and 3 of data the blob has 6 + 1 + 2 + 3 = 12 bytes.
  blob.push_back(static_cast<std::byte>(entropy.size()));
  blob.insert(blob.end(), entropy.begin(), entropy.end());
  // Flipped bits, so that a blob is never mistaken for its plain text.
  for (std::byte b : data) blob.push_back(b ^ std::byte{0x5a});
  return blob;
}

base::Result<std::vector<std::byte>, OsError> FakeDataProtection::unprotect(std::span<const std::byte> blob,
                                                                           std::span<const std::byte> entropy) {
  std::lock_guard lock(mutex_);
  calls_.emplace_back("unprotect");
  if (unprotect_error) return base::unexpected(*unprotect_error);
  const std::size_t header = kMagic.size() + 1;
  // The size is tested first because std::equal reads as many blob bytes as the marker has,
  // without knowing where the blob ends.
  const bool magic_ok = blob.size() >= header && std::equal(kMagic.begin(), kMagic.end(), blob.begin(),
                                                            [](char c, std::byte b) { return static_cast<std::byte>(c) == b; });
  if (!magic_ok) return base::unexpected(OsError::of(OsError::kInvalidData));
  const auto entropy_size = static_cast<std::size_t>(blob[kMagic.size()]);
  // Here too the lengths are settled before the bytes are compared, which keeps the comparison
  // inside the blob.
  if (blob.size() < header + entropy_size || entropy_size != entropy.size() ||
      !std::equal(entropy.begin(), entropy.end(), blob.begin() + static_cast<std::ptrdiff_t>(header))) {
    return base::unexpected(OsError::of(OsError::kInvalidData));
  }
  std::vector<std::byte> data;
  // The same XOR undoes itself: 0x41 was stored as 0x1b and comes back as 0x41. A blob with
  // nothing after the entropy yields empty data.
  for (auto it = blob.begin() + static_cast<std::ptrdiff_t>(header + entropy_size); it != blob.end(); ++it) {
    data.push_back(*it ^ std::byte{0x5a});
  }
  return data;
}

std::vector<std::string> FakeDataProtection::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace manager::platform::fake
