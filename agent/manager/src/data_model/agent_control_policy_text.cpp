/*
 * Translates the policy enumerations to and from database text through one table per enumeration.
 * Both directions search the same table, so a value with a row of its own reads back unchanged.
 */
#include "manager/src/data_model/agent_control_policy_text.hpp"

#include <array>
#include <utility>

namespace manager::data_model {

namespace {

// A new enumerator needs a row here; without one it is written as "Unknown" and its identity is
// lost on reading.
constexpr std::array<std::pair<PolicySetting, std::string_view>, 5> kSettings{{
    {PolicySetting::DefaultTrue, "DefaultTrue"},
    {PolicySetting::DefaultFalse, "DefaultFalse"},
    {PolicySetting::EnforceTrue, "EnforceTrue"},
    {PolicySetting::EnforceFalse, "EnforceFalse"},
    {PolicySetting::Unknown, "Unknown"},
}};

constexpr std::array<std::pair<DisconnectPolicy, std::string_view>, 4> kDisconnects{{
    {DisconnectPolicy::Unrestricted, "Unrestricted"},
    {DisconnectPolicy::Never, "Never"},
    {DisconnectPolicy::Pause, "Pause"},
    {DisconnectPolicy::Unknown, "Unknown"},
}};

// The returned view refers to a string literal, so it stays valid for the whole run of the
// program.
template <class E, std::size_t N>
std::string_view text_of(const std::array<std::pair<E, std::string_view>, N>& table, E value) {
  for (const auto& [v, text] : table) {
    if (v == value) return text;
  }
  return "Unknown";
}

// Requires E to have an enumerator named Unknown. For example, "enforcetrue" equals none of the
// five setting texts and so gives Unknown.
template <class E, std::size_t N>
E value_of(const std::array<std::pair<E, std::string_view>, N>& table, std::string_view text) {
  for (const auto& [v, t] : table) {
    if (t == text) return v;
  }
  return E::Unknown;
}

}  // namespace

std::string_view to_db_text(PolicySetting setting) { return text_of(kSettings, setting); }
std::string_view to_db_text(DisconnectPolicy policy) { return text_of(kDisconnects, policy); }

PolicySetting policy_setting_from_db_text(std::string_view text) { return value_of(kSettings, text); }
DisconnectPolicy disconnect_policy_from_db_text(std::string_view text) { return value_of(kDisconnects, text); }

}  // namespace manager::data_model
