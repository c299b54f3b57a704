// Reads arbitrary bytes as a JSON body. A text that parses must write back
// compact to a text that parses to the same compact text; every error must
// carry a message. The same bytes are read as the management service's
// records, from the text and as a buffered value: a record that reads must
// write to a text that reads back to an equal record.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/json.hpp"
#include "manager/src/data_model/agent_config.hpp"
#include "manager/src/data_model/agent_control_policy_json.hpp"
#include "manager/src/data_model/claims.hpp"
#include "manager/src/data_model/login.hpp"
#include "manager/src/data_model/paginated.hpp"
#include "manager/src/data_model/routing_policy.hpp"
#include "manager/src/data_model/s3_url_response.hpp"
#include "manager/src/data_model/user.hpp"

namespace {

namespace json = base::json;
namespace dm = manager::data_model;

template <class T>
void check_record(std::string_view text, json::Value root) {
  auto from_text = json::from_text<T>(text);
  if (!from_text) {
    if (from_text.error().message().empty()) std::abort();
  } else {
    auto again = json::from_text<T>(json::to_text(*from_text));
    if (!again || !(*again == *from_text)) std::abort();
  }
  auto buffered = json::from_value<T>(root, json::Source::Buffered);
  if (!buffered) {
    if (buffered.error().message().empty() || buffered.error().position()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = json::parse(text, json::Trailing::Defer);
  if (!document) {
    if (document.error().message().empty() || !document.error().position()) std::abort();
    return 0;
  }
  const json::Value root = document->root();
  (void)root.end_position();

  std::string compact;
  json::Writer(compact).value(root);
  auto reparsed = json::parse(compact);
  if (!reparsed) std::abort();
  std::string again;
  json::Writer(again).value(reparsed->root());
  if (again != compact) std::abort();

  check_record<dm::LoginToken>(text, root);
  check_record<dm::AuthResponse>(text, root);
  check_record<dm::MfaResponse>(text, root);
  check_record<dm::Claims>(text, root);
  check_record<dm::MgUser>(text, root);
  check_record<dm::S3UrlResponse>(text, root);
  check_record<dm::Paginated<dm::RoutingPolicy>>(text, root);
  check_record<dm::AgentControlPolicy>(text, root);
  check_record<manager::AgentConfig>(text, root);
  return 0;
}
