// mg-tray: a tray on the command line, speaking the agent's real pipe
// protocol. See README.md for its commands, output and exit codes.

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec/diagnostic.hpp"
#include "tray_client.hpp"

namespace {

using namespace std::chrono_literals;
using mg_tray::ClientError;
using mg_tray::TrayClient;

constexpr const char* kUsage =
    "usage: mg-tray [--socket PATH] [--timeout SECONDS] COMMAND\n"
    "commands:\n"
    "  state          asks for the State and prints it\n"
    "  watch          prints every message the agent sends until it closes the pipe\n"
    "  az-client-id   prints the identity platform's client id\n";

constexpr int kDone = 0;
constexpr int kNoAnswer = 1;
constexpr int kUsageError = 2;
constexpr int kNoConnection = 3;

// Request ids of this tool: even, so that they never look like the agent's
// own messages.
constexpr std::uint32_t kRequestId = 2;

struct Options {
  std::filesystem::path socket = mg_tray::default_socket_path();
  std::optional<std::chrono::milliseconds> timeout;
  std::string command;
};

int usage() {
  std::fputs(kUsage, stderr);
  return kUsageError;
}

std::optional<Options> parse(const std::vector<std::string_view>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--socket" && i + 1 < args.size()) {
      options.socket = std::string(args[++i]);
    } else if (args[i] == "--timeout" && i + 1 < args.size()) {
      const std::string_view text = args[++i];
      unsigned seconds = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
      if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
      options.timeout = std::chrono::seconds(seconds);
    } else if (options.command.empty() && !args[i].starts_with("-")) {
      options.command = std::string(args[i]);
    } else {
      return std::nullopt;
    }
  }
  if (options.command.empty()) return std::nullopt;
  return options;
}

int failed(const ClientError& error) {
  fmt::print(stderr, "mg-tray: {}\n", error.message());
  return error.kind == ClientError::Kind::Connect ? kNoConnection : kNoAnswer;
}

// Sends `request` and prints what `print` makes of the first message that
// `wanted` accepts.
template <class Wanted, class Print>
int ask(TrayClient& tray, ipc::Message request, std::chrono::milliseconds timeout, Wanted wanted, Print print) {
  if (auto sent = tray.send({std::move(request), kRequestId}); !sent) return failed(sent.error());
  auto answer = tray.receive_until([&](const ipc::MessageWrapper& w) { return wanted(w.msg); }, timeout);
  if (!answer) return failed(answer.error());
  print(answer->msg);
  return kDone;
}

int watch(TrayClient& tray, std::optional<std::chrono::milliseconds> limit) {
  const auto end = std::chrono::steady_clock::now() + limit.value_or(std::chrono::hours(24 * 365));
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) return kDone;
    auto next = tray.receive(left);
    if (!next) {
      if (next.error().kind == ClientError::Kind::Timeout || next.error().kind == ClientError::Kind::Closed) {
        return kDone;
      }
      return failed(next.error());
    }
    fmt::print("{} {}\n", next->id, mg_tray::text_of(next->msg));
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(std::vector<std::string_view>(argv + 1, argv + argc));
  if (!options) return usage();
  const auto& command = options->command;
  if (command != "state" && command != "watch" && command != "az-client-id") return usage();

  auto tray = TrayClient::connect(options->socket);
  if (!tray) return failed(tray.error());
  const auto timeout = options->timeout.value_or(10s);

  if (command == "state") {
    return ask(
        *tray, ipc::msg::RequestState{}, timeout,
        [](const ipc::Message& m) { return std::holds_alternative<ipc::msg::State>(m); },
        [](const ipc::Message& m) { fmt::print("{}\n", base::codec::diagnostic(*std::get<ipc::msg::State>(m).value)); });
  }
  if (command == "az-client-id") {
    return ask(
        *tray, ipc::msg::FetchAzClientId{}, timeout,
        [](const ipc::Message& m) { return std::holds_alternative<ipc::msg::AzClientId>(m); },
        [](const ipc::Message& m) { fmt::print("{}\n", std::get<ipc::msg::AzClientId>(m).value); });
  }
  return watch(*tray, options->timeout);
}
