#pragma once
// The kind of account the management service reports for a user name.
// JSON texts "internal" and "azure"; database and diagnostic texts
// "Internal" and "Azure".

#include <array>
#include <optional>
#include <string_view>
#include <type_traits>

#include <boost/describe/enum.hpp>

namespace manager::data_model {

enum class AccountType {
  Internal,  // kept by the management service itself (password login)
  Azure,     // of the company's Microsoft identity platform (single sign-on)
};
BOOST_DESCRIBE_ENUM(AccountType, Internal, Azure)

struct AccountTypeJson {
  static constexpr std::array<std::string_view, 2> texts{"internal", "azure"};
};
AccountTypeJson json_enum(std::type_identity<AccountType>);

// "Internal" or "Azure".
std::string_view to_db_text(AccountType type);
// Exact comparison; any other text (other letter cases, empty) gives none,
// which the reader of a session row takes as `Internal`.
std::optional<AccountType> account_type_from_db_text(std::string_view text);

}  // namespace manager::data_model
