// Reading and writing two realistic management-service bodies, a login answer
// and a page of routing policies, with our JSON layer and, side by side in the
// same run, with nlohmann/json turning the same text into the same records.
// Each benchmark reports bytes per second over the body's text.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "manager/src/data_model/login.hpp"
#include "manager/src/data_model/paginated.hpp"
#include "manager/src/data_model/routing_policy.hpp"

namespace dm = manager::data_model;

// The oracle's conversions, written the way a user of nlohmann/json would.
namespace nlohmann {

// Reads a token in either of two forms: a bare string, which is the access token alone, or an
// object with "access" and an optional "refresh". It is written back as an object in both cases.
template <>
struct adl_serializer<dm::AccessToken> {
  static void from_json(const json& j, dm::AccessToken& t) {
    if (j.is_string()) {
      t.access = j.get<std::string>();
      t.refresh.reset();
      return;
    }
    t.access = j.at("access").get<std::string>();
    auto refresh = j.find("refresh");
    // A missing or null "refresh" leaves the field untouched. That means "none" here because
    // get<T>() starts from a freshly constructed record.
    if (refresh != j.end() && !refresh->is_null()) t.refresh = refresh->get<std::string>();
  }
  static void to_json(json& j, const dm::AccessToken& t) {
    // Both arms of the conditional must be json, hence json(nullptr); an absent refresh token is
    // written as null, not left out.
    j = json{{"access", t.access.expose()}, {"refresh", t.refresh ? json(t.refresh->expose()) : json(nullptr)}};
  }
};

// Must stay below the AccessToken specialisation, which the "token" member goes through: a
// specialisation has to be declared before its first use. Only "token" is required; at() throws
// without it. Members not named here, such as "detail" in the login body, are ignored.
template <>
struct adl_serializer<dm::AuthResponse> {
  // Missing and null both become nullopt; a value that is not a string makes get() throw.
  static std::optional<std::string> optional_text(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
  }
  static void from_json(const json& j, dm::AuthResponse& a) {
    // The default covers only a missing key: a null or a value of another type still throws.
    a.requires_mfa_enrollment = j.value("requires_mfa_enrollment", false);
    a.requires_mfa_challenge = j.value("requires_mfa_challenge", false);
    a.user = optional_text(j, "user");
    a.mode = optional_text(j, "mode");
    a.token = j.at("token").get<dm::AccessToken>();
    a.last_four_phone_number = optional_text(j, "last_four_phone_number");
  }
  static void to_json(json& j, const dm::AuthResponse& a) {
    auto text = [](const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); };
    // nlohmann::json keeps object members sorted by key, so the written text starts with
    // "last_four_phone_number" whatever the order of these assignments.
    j = json::object();
    j["requires_mfa_enrollment"] = a.requires_mfa_enrollment;
    j["requires_mfa_challenge"] = a.requires_mfa_challenge;
    j["user"] = text(a.user);
    j["mode"] = text(a.mode);
    j["token"] = a.token;
    j["last_four_phone_number"] = text(a.last_four_phone_number);
  }
};

// Mode names, networks and addresses must be ones the parsers accept, because their results are
// dereferenced directly. get_ref hands over the string inside the tree, which spares a copy per
// field.
template <>
struct adl_serializer<dm::RoutingPolicy> {
  static void from_json(const json& j, dm::RoutingPolicy& p) {
    p.id = j.at("id").get<std::string>();
    p.next_hop_mode = *base::json::enum_from_text<dm::NextHopMode>(j.at("next_hop_mode").get_ref<const std::string&>());
    p.traffic_selection_mode =
        *base::json::enum_from_text<dm::TrafficSelectionMode>(j.at("traffic_selection_mode").get_ref<const std::string&>());
    // The loop appends, so networks already in the record have to go first.
    p.selected_destination_networks.clear();
    for (const auto& n : j.at("selected_destination_networks")) {
      p.selected_destination_networks.push_back(*dm::parse_ip_network(n.get_ref<const std::string&>()));
    }
    auto hop = j.find("custom_next_hop_ip");
    if (hop != j.end() && !hop->is_null()) p.custom_next_hop_ip = *dm::parse_ip_address(hop->get_ref<const std::string&>());
  }
  static void to_json(json& j, const dm::RoutingPolicy& p) {
    json networks = json::array();
    for (const auto& n : p.selected_destination_networks) networks.push_back(dm::network_text(n));
    j = json::object();
    j["id"] = p.id;
    j["next_hop_mode"] = base::json::enum_text(p.next_hop_mode);
    j["traffic_selection_mode"] = base::json::enum_text(p.traffic_selection_mode);
    // Moved so that the finished array is not copied into the object.
    j["selected_destination_networks"] = std::move(networks);
    j["custom_next_hop_ip"] = p.custom_next_hop_ip ? json(p.custom_next_hop_ip->to_string()) : json(nullptr);
  }
};

// The results vector converts each element through the RoutingPolicy specialisation, which
// therefore has to come first. "count", "page" and "results" are required, while both links may be
// missing or null.
template <>
struct adl_serializer<dm::Paginated<dm::RoutingPolicy>> {
  static void from_json(const json& j, dm::Paginated<dm::RoutingPolicy>& p) {
    p.count = j.at("count").get<std::uint64_t>();
    auto next = j.find("next");
    p.next = next != j.end() && !next->is_null() ? std::optional(next->get<std::string>()) : std::nullopt;
    auto previous = j.find("previous");
    p.previous =
        previous != j.end() && !previous->is_null() ? std::optional(previous->get<std::string>()) : std::nullopt;
    p.page = j.at("page").get<std::uint64_t>();
    p.results = j.at("results").get<std::vector<dm::RoutingPolicy>>();
  }
  static void to_json(json& j, const dm::Paginated<dm::RoutingPolicy>& p) {
    j = json::object();
    j["count"] = p.count;
    j["next"] = p.next ? json(*p.next) : json(nullptr);
    j["previous"] = p.previous ? json(*p.previous) : json(nullptr);
    j["page"] = p.page;
    j["results"] = p.results;
  }
};

}  // namespace nlohmann

namespace {

// Nearly all of the body is the two tokens: 501 characters of access token and 180 of refresh
// token, none needing an escape. It thus mostly measures how fast long plain strings are handled.
std::string login_answer() {
  const std::string access =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9." + std::string(420, 'a') + "." + std::string(43, 's');
  return R"({"requires_mfa_enrollment":false,"requires_mfa_challenge":false,"user":"ada.lovelace@acme.example",)"
         R"("mode":null,"token":{"access":")" +
         access + R"(","refresh":")" + std::string(180, 'r') +
         R"("},"last_four_phone_number":null,"detail":"Signed in","expires_in":3600})";
}

std::string routing_page() {
  std::string text = R"({"count":57,"next":"https://api.acme.example/api/routing_policies/agent/?page=2",)"
                     R"("previous":null,"page":1,"results":[)";
  for (int i = 0; i < 20; ++i) {
    if (i > 0) text += ",";
    // Starting at 100000000000 keeps the last group of the id at twelve digits for every i.
    text += R"({"id":"6f1c2a9e-4b7d-4c1e-9a55-)" + std::to_string(100000000000 + i) +
            R"(","next_hop_mode":")" + (i % 3 == 0 ? "custom_ip" : "marrowgate_default") +
            R"(","traffic_selection_mode":"specify","selected_destination_networks":["10.)" + std::to_string(i) +
            R"(.0.0/16","192.168.)" + std::to_string(i) + R"(.0/24","fd00:)" + std::to_string(i) +
            R"(::/64"],"custom_next_hop_ip":)" + (i % 3 == 0 ? "\"10.255.0." + std::to_string(i) + "\"" : "null") +
            R"(,"created_at":"2024-05-01T12:00:00Z"})";
  }
  return text + "]}";
}

template <class T>
void read_ours(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto value = base::json::from_text<T>(text);
    if (!value) state.SkipWithError(value.error().message().c_str());
    benchmark::DoNotOptimize(value);
  }
  // Each pass consumes the whole body, so the total is passes times its length.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

template <class T>
void read_nlohmann(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // Two steps, text to tree and tree to record, both timed. Bad text would throw here instead of
    // being reported through the state.
    auto value = nlohmann::json::parse(text).get<T>();
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

template <class T>
void write_ours(benchmark::State& state, const std::string& text) {
  // The record is read once, before the timed loop.
  const T value = *base::json::from_text<T>(text);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = base::json::to_text(value);
    // Output is counted as produced, since it need not be as long as the input: members the record
    // has no field for are not written.
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

template <class T>
void write_nlohmann(benchmark::State& state, const std::string& text) {
  // Read with our own layer here too, so both writers start from the same record.
  const T value = *base::json::from_text<T>(text);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Builds a full tree from the record and then prints it; both are part of the cost.
    std::string out = nlohmann::json(value).dump();
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// Both bodies are built once at start-up, before any benchmark runs, and are passed by reference
// from then on.
const std::string kLogin = login_answer();
const std::string kPage = routing_page();

void BM_ReadLoginAnswer_Ours(benchmark::State& s) { read_ours<dm::AuthResponse>(s, kLogin); }
void BM_ReadLoginAnswer_Nlohmann(benchmark::State& s) { read_nlohmann<dm::AuthResponse>(s, kLogin); }
void BM_WriteLoginAnswer_Ours(benchmark::State& s) { write_ours<dm::AuthResponse>(s, kLogin); }
void BM_WriteLoginAnswer_Nlohmann(benchmark::State& s) { write_nlohmann<dm::AuthResponse>(s, kLogin); }
void BM_ReadRoutingPage_Ours(benchmark::State& s) { read_ours<dm::Paginated<dm::RoutingPolicy>>(s, kPage); }
void BM_ReadRoutingPage_Nlohmann(benchmark::State& s) { read_nlohmann<dm::Paginated<dm::RoutingPolicy>>(s, kPage); }
void BM_WriteRoutingPage_Ours(benchmark::State& s) { write_ours<dm::Paginated<dm::RoutingPolicy>>(s, kPage); }
void BM_WriteRoutingPage_Nlohmann(benchmark::State& s) { write_nlohmann<dm::Paginated<dm::RoutingPolicy>>(s, kPage); }

// The tree alone, without records.
void BM_ParseRoutingPage_Ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(base::json::parse(kPage));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPage.size()));
}
// Taken from BM_ReadRoutingPage_Nlohmann, this leaves roughly the cost of turning the tree into
// records.
void BM_ParseRoutingPage_Nlohmann(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(kPage));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPage.size()));
}

}  // namespace

// Registered in pairs, so the two libraries' results for one task stand next to each other in the
// report.
BENCHMARK(BM_ReadLoginAnswer_Ours);
BENCHMARK(BM_ReadLoginAnswer_Nlohmann);
BENCHMARK(BM_WriteLoginAnswer_Ours);
BENCHMARK(BM_WriteLoginAnswer_Nlohmann);
BENCHMARK(BM_ReadRoutingPage_Ours);
BENCHMARK(BM_ReadRoutingPage_Nlohmann);
BENCHMARK(BM_WriteRoutingPage_Ours);
BENCHMARK(BM_WriteRoutingPage_Nlohmann);
BENCHMARK(BM_ParseRoutingPage_Ours);
BENCHMARK(BM_ParseRoutingPage_Nlohmann);
