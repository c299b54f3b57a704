/*
 * Percent-encodes a name byte by byte; "%" is itself encoded, as "%25", so two different names
 * never give the same file name.
 */
#include "manager/src/platform/linux/entry_names.hpp"

namespace manager::platform {

namespace {
constexpr std::size_t kMaxFileName = 255;

bool kept(char c, bool first) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') return true;
  // A leading dot is encoded, so ".." becomes "%2E.".
  return c == '.' && !first;
}
}  // namespace

std::optional<std::string> entry_file_name(std::string_view name) {
  if (name.empty()) return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (kept(c, i == 0)) {
      out += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
  // Measured after encoding, where one byte may take three: 86 slashes make 258 characters and are
  // refused.
  if (out.size() > kMaxFileName) return std::nullopt;
  return out;
}

}  // namespace manager::platform
