// mg-tray: a tray on the command line, speaking the agent's real pipe
// protocol. See README.md for its commands, output and exit codes.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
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
    "  az-client-id   prints the identity platform's client id\n"
    "  login USER     signs USER in: the password is read from $MG_TRAY_PASSWORD or\n"
    "                 standard input; an identity-platform account prints its sign-in address\n"
    "  verify-mfa     sends the one-time code from $MG_TRAY_CODE or standard input\n"
    "  connect        asks for the tunnel and prints the Connection\n"
    "  disconnect     asks to disconnect and prints the Connection\n"
    "  pause          asks to disconnect and prints when the pause ends (exit 1: no pause)\n"
    "  logout         logs the user out and prints the State\n"
    "  settings [NAME=true|false ...]  changes switches (disconnect_on_quit, launch_on_login,\n"
    "                 wifi_protection, desktop_notifications) and prints the settings\n"
    "  targets        lists the zones the user may teleport to\n"
    "  challenge      asks for a teleport challenge and prints its kind and phone digits\n"
    "  teleport ZONE REASON [--challenge]  moves into ZONE; with --challenge first asks for a\n"
    "                 challenge, then reads its one-time code from $MG_TRAY_CODE or standard input\n"
    "  upload-diagnostics  asks the agent to upload a diagnostics package\n"
    "  debug-log TEXT writes TEXT into the agent's log\n";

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
  std::vector<std::string> args;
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
    } else if (!options.command.empty()) {
      options.args.emplace_back(args[i]);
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

// A secret from the environment variable `name`, else the first line of
// standard input: never from the command line, where every user of the
// machine can read it.
std::optional<base::Secret> read_secret(const char* name, const char* what) {
  if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
    return base::Secret(std::string(value));
  }
  std::string line;
  if (!std::getline(std::cin, line)) {
    fmt::print(stderr, "mg-tray: no {} (set {} or write it to standard input)\n", what, name);
    return std::nullopt;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return base::Secret(std::move(line));
}

template <class T>
bool is(const ipc::Message& m) {
  return std::holds_alternative<T>(m);
}

void print_login(const ipc::Message& m) {
  const ipc::LoginResult& result = std::get<ipc::msg::LoginResult>(m).value;
  if (result.error) {
    fmt::print("error: {}\n", *result.error);
  } else if (result.challenge) {
    fmt::print("one-time code needed: {} {}\n", result.challenge->mode, result.challenge->last_four_phone_number);
  } else if (result.mfa_enrollment) {
    fmt::print("second-factor enrollment needed\n");
  } else {
    fmt::print("logged in\n");
  }
}

// Exit code of a printed LoginResult.
int login_status(const ipc::Message& m) {
  const ipc::LoginResult& result = std::get<ipc::msg::LoginResult>(m).value;
  return result.error ? kNoAnswer : kDone;
}

// Sends a request that has no answer and stays until the agent has taken
// it: the agent drops what a tray that hung up left unhandled. Requests are
// handled in order, so the answer to one asked after it tells.
int send_only(TrayClient& tray, ipc::Message message, std::chrono::milliseconds timeout) {
  if (auto sent = tray.send({std::move(message), kRequestId}); !sent) return failed(sent.error());
  return ask(tray, ipc::msg::FetchAzClientId{}, timeout, is<ipc::msg::AzClientId>, [](const ipc::Message&) {});
}

int login(TrayClient& tray, const std::string& user, std::chrono::milliseconds timeout) {
  std::optional<ipc::Message> type;
  int status = ask(tray, ipc::msg::QueryUserType{user}, timeout, is<ipc::msg::UserType>,
                   [&](const ipc::Message& m) { type = m; });
  if (status != kDone) return status;
  const ipc::UserTypeResult& flow = std::get<ipc::msg::UserType>(*type).value;
  if (!flow) {
    fmt::print("error: {}\n", flow.error());
    return kNoAnswer;
  }
  if (const auto* external = std::get_if<ipc::login_flow::External>(&*flow)) {
    fmt::print("sign in at: {}\n", external->redirect);
    return kDone;
  }
  auto password = read_secret("MG_TRAY_PASSWORD", "password");
  if (!password) return kUsageError;
  std::optional<ipc::Message> answer;
  status = ask(tray, ipc::msg::Login{user, std::move(*password)}, timeout, is<ipc::msg::LoginResult>,
               [&](const ipc::Message& m) { answer = m; });
  if (status != kDone) return status;
  print_login(*answer);
  return login_status(*answer);
}

std::optional<bool> parse_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

int settings(TrayClient& tray, const std::vector<std::string>& changes, std::chrono::milliseconds timeout) {
  std::optional<ipc::State> state;
  int status = ask(tray, ipc::msg::RequestState{}, timeout, is<ipc::msg::State>,
                   [&](const ipc::Message& m) { state = *std::get<ipc::msg::State>(m).value; });
  if (status != kDone) return status;
  ipc::Settings next = state->settings;
  for (const std::string& change : changes) {
    const auto eq = change.find('=');
    const auto value = eq == std::string::npos ? std::nullopt : parse_bool(std::string_view(change).substr(eq + 1));
    const std::string name = change.substr(0, eq);
    bool* field = name == "disconnect_on_quit"      ? &next.disconnect_on_quit
                  : name == "launch_on_login"       ? &next.launch_on_login
                  : name == "wifi_protection"       ? &next.wifi_protection
                  : name == "desktop_notifications" ? &next.desktop_notifications
                                                    : nullptr;
    if (!value || field == nullptr) return usage();
    *field = *value;
  }
  if (changes.empty()) {
    fmt::print("{}\n", base::codec::diagnostic(next));
    return kDone;
  }
  return ask(tray, ipc::msg::Settings{std::move(next)}, timeout, is<ipc::msg::State>, [](const ipc::Message& m) {
    fmt::print("{}\n", base::codec::diagnostic(std::get<ipc::msg::State>(m).value->settings));
  });
}

int teleport(TrayClient& tray, const Options& options, std::chrono::milliseconds timeout) {
  if (options.args.size() < 2 || options.args.size() > 3) return usage();
  const bool with_challenge = options.args.size() == 3;
  if (with_challenge && options.args[2] != "--challenge") return usage();
  ipc::msg::PeerTeleport request{.zone_id = options.args[0], .reason = options.args[1], .code = {}, .token = {}};
  if (with_challenge) {
    std::optional<ipc::TeleportChallengeResult> challenge;
    const int status = ask(tray, ipc::msg::RequestTeleportChallenge{}, timeout, is<ipc::msg::TeleportChallenge>,
                           [&](const ipc::Message& m) { challenge = std::get<ipc::msg::TeleportChallenge>(m).value; });
    if (status != kDone) return status;
    if (!*challenge) {
      fmt::print("error: {}\n", challenge->error());
      return kNoAnswer;
    }
    fmt::print(stderr, "one-time code sent: {} {}\n", (*challenge)->mode, (*challenge)->last_four_phone_number);
    auto code = read_secret("MG_TRAY_CODE", "one-time code");
    if (!code) return kUsageError;
    request.code = std::move(*code);
    request.token = std::move((*challenge)->token);
  }
  int result = kDone;
  const int status = ask(tray, std::move(request), timeout, is<ipc::msg::TeleportResult>, [&](const ipc::Message& m) {
    const ipc::TeleportOutcome& outcome = std::get<ipc::msg::TeleportResult>(m).value;
    if (outcome) {
      fmt::print("teleported\n");
    } else {
      fmt::print("error: {}\n", outcome.error());
      result = kNoAnswer;
    }
  });
  return status != kDone ? status : result;
}

int run_command(TrayClient& tray, const Options& options) {
  const auto timeout = options.timeout.value_or(10s);
  const std::string& command = options.command;
  const auto& args = options.args;
  const auto print_connection = [](const ipc::Message& m) {
    fmt::print("{}\n", base::codec::diagnostic(*std::get<ipc::msg::Connection>(m).value));
  };
  const auto print_state = [](const ipc::Message& m) {
    fmt::print("{}\n", base::codec::diagnostic(*std::get<ipc::msg::State>(m).value));
  };
  if (command == "login") return args.size() == 1 ? login(tray, args[0], timeout) : usage();
  if (command == "settings") return settings(tray, args, timeout);
  if (command == "teleport") return teleport(tray, options, timeout);
  if (command == "debug-log") return args.size() == 1 ? send_only(tray, ipc::msg::DebugLog{args[0]}, timeout) : usage();
  if (!args.empty()) return usage();
  if (command == "state") return ask(tray, ipc::msg::RequestState{}, timeout, is<ipc::msg::State>, print_state);
  if (command == "az-client-id") {
    return ask(tray, ipc::msg::FetchAzClientId{}, timeout, is<ipc::msg::AzClientId>,
               [](const ipc::Message& m) { fmt::print("{}\n", std::get<ipc::msg::AzClientId>(m).value); });
  }
  if (command == "verify-mfa") {
    auto code = read_secret("MG_TRAY_CODE", "one-time code");
    if (!code) return kUsageError;
    int result = kDone;
    const int status = ask(tray, ipc::msg::VerifyMfa{std::move(*code)}, timeout, is<ipc::msg::LoginResult>,
                           [&](const ipc::Message& m) {
                             print_login(m);
                             result = login_status(m);
                           });
    return status != kDone ? status : result;
  }
  if (command == "connect") return ask(tray, ipc::msg::Connect{}, timeout, is<ipc::msg::Connection>, print_connection);
  if (command == "disconnect") {
    return ask(tray, ipc::msg::Disconnect{}, timeout, is<ipc::msg::Connection>, print_connection);
  }
  if (command == "pause") {
    int result = kDone;
    const int status = ask(tray, ipc::msg::Disconnect{}, timeout, is<ipc::msg::Connection>, [&](const ipc::Message& m) {
      const auto& deadline = std::get<ipc::msg::Connection>(m).value->reconnect_deadline;
      if (deadline) {
        fmt::print("paused until {}\n", deadline->to_string());
      } else {
        fmt::print("not paused\n");
        result = kNoAnswer;
      }
    });
    return status != kDone ? status : result;
  }
  if (command == "logout") return ask(tray, ipc::msg::Logout{}, timeout, is<ipc::msg::State>, print_state);
  if (command == "targets") {
    return ask(tray, ipc::msg::QueryTeleportTargets{}, timeout, is<ipc::msg::TeleportTargets>,
               [](const ipc::Message& m) {
                 for (const ipc::Zone& zone : std::get<ipc::msg::TeleportTargets>(m).value) {
                   fmt::print("{}\t{}\t{}\n", zone.id, zone.name, zone.company_name);
                 }
               });
  }
  if (command == "challenge") {
    int result = kDone;
    const int status = ask(tray, ipc::msg::RequestTeleportChallenge{}, timeout, is<ipc::msg::TeleportChallenge>,
                           [&](const ipc::Message& m) {
                             const auto& challenge = std::get<ipc::msg::TeleportChallenge>(m).value;
                             if (challenge) {
                               fmt::print("{} {}\n", challenge->mode, challenge->last_four_phone_number);
                             } else {
                               fmt::print("error: {}\n", challenge.error());
                               result = kNoAnswer;
                             }
                           });
    return status != kDone ? status : result;
  }
  if (command == "upload-diagnostics") return send_only(tray, ipc::msg::UploadDiagnosticPackage{}, timeout);
  if (command == "watch") return watch(tray, options.timeout);
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(std::vector<std::string_view>(argv + 1, argv + argc));
  if (!options) return usage();
  constexpr std::string_view kCommands[] = {"state",      "watch",  "az-client-id", "login",    "verify-mfa",
                                            "connect",    "disconnect", "pause",    "logout",   "settings",
                                            "targets",    "challenge", "teleport", "upload-diagnostics",
                                            "debug-log"};
  if (std::ranges::find(kCommands, options->command) == std::end(kCommands)) return usage();
  auto tray = TrayClient::connect(options->socket);
  if (!tray) return failed(tray.error());
  return run_command(*tray, *options);
}
