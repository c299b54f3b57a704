#include "manager/src/platform/code_signing.hpp"

namespace manager::platform {

std::string SignatureError::message() const {
  switch (kind) {
    case Kind::Unsigned: return "Unsigned";
    case Kind::LeafCertNotFound: return "LeafCertNotFound";
    case Kind::IoError: return "IoError(" + error.message() + ")";
  }
  return "IoError";
}

}  // namespace manager::platform
