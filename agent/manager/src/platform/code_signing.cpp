#include "manager/src/platform/code_signing.hpp"

#include <optional>
#include <string_view>

#include "base/codec/diagnostic.hpp"

namespace manager::platform {

namespace {

void append_field(std::string& out, std::string_view name, const std::optional<std::string>& value) {
  out.append(name).append(": ");
  base::codec::append_diagnostic(out, value);
}

}  // namespace

std::string CodeSigner::name_diagnostic() const {
  std::string out = "Name { ";
  append_field(out, "common_name", common_name);
  out.append(", ");
  append_field(out, "organization", organization);
  out.append(", ");
  append_field(out, "organization_unit", organization_unit);
  out.append(", ");
  append_field(out, "country", country);
  out.append(" }");
  return out;
}

bool SignatureError::is_finding() const {
  if (kind != Kind::IoError) return true;
  // The trust provider's own codes: HRESULTs of the security (9) and
  // certificate (11) facilities. Anything else is the system failing to
  // read, or the verification being stopped.
  const std::uint32_t facility = (error.code >> 16) & 0x1fff;
  return (error.code & 0x80000000u) != 0 && (facility == 9 || facility == 11);
}

std::string SignatureError::message() const {
  switch (kind) {
    case Kind::Unsigned: return "Unsigned";
    case Kind::LeafCertNotFound: return "LeafCertNotFound";
    case Kind::IoError: return "IoError(" + error.message() + ")";
  }
  return "IoError";
}

}  // namespace manager::platform
