/*
 * Implements the public face of the fake service as a thin layer over two objects: State holds
 * routes, faults, the account and the recorded requests, while Server holds the port, the
 * connections and the upgrades. Scripting calls and request queries go to State, and Server is
 * built on that same State, so what a test sets reaches the answers. The reply builders just fill
 * in a Reply whose action tells how it is carried out.
 */
#include "support/fake_mg/fake_mg.hpp"

#include <algorithm>
#include <cctype>

#include "support/fake_mg/defaults.hpp"
#include "support/fake_mg/server.hpp"
#include "support/fake_mg/state.hpp"

namespace fake_mg {

namespace {

// Comparing sizes first matters: std::equal is given no end for b and would read past a shorter
// one. The casts keep tolower defined for bytes above 0x7f. "content-type" equals "Content-Type".
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (same_name(field, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::vector<MultipartPart>> RecordedRequest::multipart() const {
  const auto content_type = header("Content-Type");
  if (!content_type) return std::nullopt;
  // Uses the decoded body, so a gzipped form is parsed as well.
  return parse_multipart(*content_type, decoded_body);
}

Reply Reply::json(std::string body, int status) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", "application/json");
  reply.body = std::move(body);
  return reply;
}

Reply Reply::text(std::string body, int status, std::string content_type) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", std::move(content_type));
  reply.body = std::move(body);
  return reply;
}

Reply Reply::empty(int status) {
  Reply reply;
  reply.status = status;
  return reply;
}

// The action alone matters here; the default status of 200 is never sent.
Reply Reply::drop() {
  Reply reply;
  reply.action = Action::Drop;
  return reply;
}

// Built as a complete JSON answer first, since the header fields announce the length of the whole
// body although half of it is sent.
Reply Reply::drop_mid_body(std::string body, int status) {
  Reply reply = json(std::move(body), status);
  reply.action = Action::DropMidBody;
  return reply;
}

Reply Reply::hang() {
  Reply reply;
  reply.action = Action::Hang;
  return reply;
}

// Members in this order: the server goes first, while the state it answers
// from and the certificates it serves still exist.
struct FakeMg::Impl {
  TestCa ca;
  State state;
  std::unique_ptr<Server> server;
};

FakeMg::FakeMg() : FakeMg(Options{}) {}

FakeMg::FakeMg(Options options) : impl_(std::make_unique<Impl>()) {
  // Routes go in before the server exists, so no early request can find them absent. Until the
  // next line impl_->server is null: install_default_routes may register handlers that call port()
  // or upload_url() later, but must not call them itself.
  if (options.default_routes) install_default_routes(*this);
  impl_->server = std::make_unique<Server>(impl_->state, impl_->ca, options.threads);
}

// Stopping the server explicitly, while impl_ still points to a live Impl, matters because
// handlers can call back into this object, as the default ones do with account() and upload_url().
FakeMg::~FakeMg() { impl_->server.reset(); }

std::uint16_t FakeMg::port() const { return impl_->server->port(); }

std::string FakeMg::base_url() const { return "https://127.0.0.1:" + std::to_string(port()); }

std::string FakeMg::api_url() const { return base_url() + "/api"; }

std::string FakeMg::upload_url() const { return base_url() + std::string(paths::kUpload); }

// The client appends "/token" to reach the path in paths::kIdentityToken; the two must be changed
// together.
std::string FakeMg::identity_url() const { return base_url() + "/common/oauth2/v2.0"; }

const TestCa& FakeMg::ca() const { return impl_->ca; }

// Both overloads end in set_route, with either a fixed reply or a handler as the answer.
void FakeMg::on(std::string method, std::string path, Reply reply, Match match) {
  impl_->state.set_route(std::move(method), std::move(path), std::move(reply), match);
}

void FakeMg::on(std::string method, std::string path, Handler handler, Match match) {
  impl_->state.set_route(std::move(method), std::move(path), std::move(handler), match);
}

void FakeMg::push(std::string method, std::string path, Reply reply) {
  impl_->state.push(std::move(method), std::move(path), std::move(reply));
}

void FakeMg::remove(std::string method, std::string path) { impl_->state.remove(method, path); }

void FakeMg::set_fault(std::optional<Reply> reply) { impl_->state.set_fault(std::move(reply)); }

void FakeMg::present_wrong_host(bool on) { impl_->server->present_wrong_host(on); }

void FakeMg::set_account(Account account) { impl_->state.set_account(std::move(account)); }

Account FakeMg::account() const { return impl_->state.account(); }

std::vector<RecordedRequest> FakeMg::requests() const { return impl_->state.requests(); }

std::vector<RecordedRequest> FakeMg::requests_to(std::string_view path) const {
  // Filters a private copy, so the record itself is untouched. The path must be equal in full,
  // trailing slash included; a prefix does not count.
  std::vector<RecordedRequest> all = impl_->state.requests();
  std::erase_if(all, [&](const RecordedRequest& r) { return r.path != path; });
  return all;
}

// Copies the whole record to count it; wait_for_requests is the better choice for waiting in a
// loop.
std::size_t FakeMg::request_count() const { return impl_->state.requests().size(); }

bool FakeMg::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->state.wait_for_requests(n, limit);
}

bool FakeMg::wait_for_requests_to(std::string_view path, std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->state.wait_for_requests_to(path, n, limit);
}

void FakeMg::clear_requests() { impl_->state.clear_requests(); }

std::uint64_t FakeMg::connections_accepted() const { return impl_->server->connections(); }

std::chrono::nanoseconds FakeMg::cpu_time() const { return impl_->server->cpu_time(); }

UpgradeRegistry& FakeMg::upgrades() { return impl_->server->upgrades(); }

}  // namespace fake_mg
