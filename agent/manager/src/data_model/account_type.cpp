/*
 * Converts account kinds to and from the text stored in the database; both directions must keep
 * the same two spellings.
 */
#include "manager/src/data_model/account_type.hpp"

namespace manager::data_model {

// Any value other than Azure comes out as "Internal".
std::string_view to_db_text(AccountType type) { return type == AccountType::Azure ? "Azure" : "Internal"; }

std::optional<AccountType> account_type_from_db_text(std::string_view text) {
  if (text == "Internal") return AccountType::Internal;
  if (text == "Azure") return AccountType::Azure;
  return std::nullopt;
}

}  // namespace manager::data_model
