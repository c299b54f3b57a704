// Reads arbitrary bytes as a rendered Windows event. Reading must never crash
// and must give the same outcome twice; a record that reads has look-ups that
// agree with its data items.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "manager/src/platform/win_event_record.hpp"

namespace {

namespace platform = manager::platform;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view xml(reinterpret_cast<const char*>(data), size);
  auto first = platform::parse_win_event_xml(xml);
  auto second = platform::parse_win_event_xml(xml);
  check(first.has_value() == second.has_value());
  if (!first) {
    check(!first.error().text.empty());
    check(first.error().text == second.error().text);
    return 0;
  }
  check(*first == *second);
  check(first->xml.empty());
  for (const auto& item : first->event_data.data) {
    if (!item.name) continue;
    const auto* found = platform::find_data_item(*first, *item.name);
    check(found != nullptr && found->name == item.name);
  }
  if (auto logon_type = platform::parse_logon_type(*first)) {
    const auto* item = platform::find_data_item(*first, "LogonType");
    check(item != nullptr && !item->value.empty());
  }
  return 0;
}
