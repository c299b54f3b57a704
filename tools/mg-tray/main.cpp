// mg-tray: a tray on the command line, speaking the agent's real pipe
// protocol. See README.md for its commands, output and exit codes.

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/codec/diagnostic.hpp"
#include "secret_input.hpp"
#include "tray_client.hpp"

namespace {

using namespace std::chrono_literals;
using mg_tray::ClientError;
using mg_tray::TrayClient;

constexpr const char* kUsage =
    "usage: mg-tray [--socket PATH] [--timeout SECONDS] COMMAND\n"
    "       mg-tray --help   (-h, also after a command)\n"
    "The agent's pipe is com.zelkorin.mg in $MARROWGATE_PIPE_DIR (an absolute path; when it\n"
    "is not set, /run/marrowgate) unless --socket names another. SECONDS: a whole number\n"
    "above 0.\n"
    "commands:\n"
    "  state          asks for the State and prints it, one line per part\n"
    "  watch          prints every message the agent sends until it closes the pipe\n"
    "  az-client-id   prints the identity platform's client id\n"
    "  login USER     signs USER in: the password is read from $MG_TRAY_PASSWORD or\n"
    "                 standard input (asked for, unechoed, on a terminal); an\n"
    "                 identity-platform account prints its sign-in address\n"
    "  verify-mfa     sends the one-time code from $MG_TRAY_CODE or standard input\n"
    "  connect        asks for the tunnel and prints the Connection's line, as state does\n"
    "                 (exit 1: nobody signed in)\n"
    "  disconnect     asks to disconnect and prints the Connection's line (exit 1: refused)\n"
    "  pause          asks to disconnect and prints when the pause ends, or that it\n"
    "                 disconnected without a pause (exit 1: still connected, or nobody signed in)\n"
    "  logout         logs the user out and prints the State (exit 1: refused)\n"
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
constexpr int kRefused = 1;
constexpr int kUsageError = 2;
constexpr int kNoConnection = 3;

// Request ids of this tool: even, so that they never look like the agent's
// own messages.
constexpr std::uint32_t kRequestId = 2;

struct Options {
  std::filesystem::path socket = mg_tray::default_socket_path();
  bool socket_given = false;
  bool help = false;
  std::optional<std::chrono::milliseconds> timeout;
  std::string command;
  std::vector<std::string> args;
};

// A usage error: what was wrong, then the usage.
int usage(std::string_view wrong) {
  fmt::print(stderr, "mg-tray: {}\n{}", wrong, kUsage);
  return kUsageError;
}

// The options and the command, or what is wrong with them. -h or --help
// anywhere asks for help, after a command too: never a name or a text.
std::expected<Options, std::string> parse(const std::vector<std::string_view>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h" || (options.command.empty() && args[i] == "help")) {
      options.help = true;
      return options;
    }
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "--socket" || args[i] == "--timeout") && i + 1 == args.size()) {
      return std::unexpected(fmt::format("{} takes {}", args[i], args[i] == "--socket" ? "a PATH" : "SECONDS"));
    }
    if (args[i] == "--socket") {
      options.socket = std::string(args[++i]);
      options.socket_given = true;
    } else if (args[i] == "--timeout") {
      const std::string_view text = args[++i];
      unsigned seconds = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
      // No time at all would fail every request before its answer could come.
      if (ec != std::errc() || end != text.data() + text.size() || seconds == 0) {
        return std::unexpected(fmt::format("--timeout takes a whole number of seconds above 0, not \"{}\"", text));
      }
      options.timeout = std::chrono::seconds(seconds);
    } else if (options.command.empty() && !args[i].starts_with("-")) {
      options.command = std::string(args[i]);
    } else if (!options.command.empty()) {
      options.args.emplace_back(args[i]);
    } else {
      return std::unexpected(fmt::format("no option \"{}\"", args[i]));
    }
  }
  if (options.command.empty()) return std::unexpected("no command");
  return options;
}

int failed(const ClientError& error) {
  fmt::print(stderr, "mg-tray: {}\n", error.message());
  return error.kind == ClientError::Kind::Connect ? kNoConnection : kNoAnswer;
}

// A failed connection; where nothing listens, says where the path came from.
int not_connected(const Options& options, const ClientError& error) {
  if (error.os_error != ENOENT && error.os_error != ECONNREFUSED) return failed(error);
  const char* pipe_dir = std::getenv("MARROWGATE_PIPE_DIR");
  const std::string_view origin = options.socket_given ? ""
                                  : pipe_dir != nullptr && *pipe_dir != '\0'
                                      ? " (the pipe folder that MARROWGATE_PIPE_DIR names)"
                                      : " (the default pipe folder, as MARROWGATE_PIPE_DIR is not set)";
  fmt::print(stderr, "mg-tray: no agent listens at {}{}\n", options.socket.string(), origin);
  return kNoConnection;
}

// What is wrong with the pipe folder that MARROWGATE_PIPE_DIR names, when
// the socket is not given: a relative one would be taken from wherever the
// command runs, not where the agent listens, and the agent refuses it too.
std::optional<std::string> pipe_dir_problem(const Options& options) {
  const char* pipe_dir = std::getenv("MARROWGATE_PIPE_DIR");
  if (options.socket_given || pipe_dir == nullptr || *pipe_dir == '\0' || *pipe_dir == '/') return std::nullopt;
  return fmt::format("MARROWGATE_PIPE_DIR is not an absolute path: '{}'", pipe_dir);
}

// Why the tunnel is Disabled, from the accounts with an active session that
// the Connection lists: the routes are the whole machine's, so only the one
// active account's tenancy may bring its tunnel up; nobody's while several
// are active; and while no session is known, only the tenancy that holds
// the tunnel already.
std::string disabled_reason(const ipc::Connection& connection) {
  const auto& active = connection.active_users;
  if (active.empty()) return "another account's tunnel holds the machine's routes";
  std::string names;
  for (const auto& [session, user] : active) names += (names.empty() ? "" : ", ") + user;
  if (active.size() == 1) return "the tunnel is for the account with the active session alone: " + names;
  return fmt::format("the tunnel is nobody's while {} accounts have active sessions: {}", active.size(), names);
}

// The Connection in a few words: its state (and why, when Disabled), then
// what a user asks next (when a pause ends, which zone, the tunnel's
// address, a quarantine or a teleport). `watch` shows the whole record.
std::string connection_line(const ipc::Connection& connection) {
  std::string line = base::codec::diagnostic(connection.state);
  if (connection.state == ipc::ConnectionState::Disabled) line += " (" + disabled_reason(connection) + ")";
  if (connection.reconnect_deadline) line += ", paused until " + connection.reconnect_deadline->to_string();
  if (connection.zone_name) line += ", zone " + *connection.zone_name;
  if (connection.iface_ip) line += ", address " + *connection.iface_ip;
  if (connection.is_quarantined) line += ", quarantined";
  if (connection.is_teleported) line += ", teleported";
  return line;
}

// The State as a few lines, one per part, each in the agent's log form but
// the connection's, which is short.
void print_state(const ipc::State& state) {
  boost::mp11::mp_for_each<boost::describe::describe_members<ipc::State, boost::describe::mod_public>>([&](auto member) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(state.*member.pointer)>, ipc::Connection>) {
      fmt::print("{}: {}\n", member.name, connection_line(state.*member.pointer));
    } else {
      fmt::print("{}: {}\n", member.name, base::codec::diagnostic(state.*member.pointer));
    }
  });
}

// The switches a `settings` command changes, each with its new value.
using SettingsChanges = std::vector<std::pair<bool ipc::Settings::*, bool>>;

// The changes, or what is wrong with the first that is not one.
std::expected<SettingsChanges, std::string> parse_changes(const std::vector<std::string>& args) {
  SettingsChanges changes;
  for (const std::string& change : args) {
    const auto eq = change.find('=');
    const auto wrong = [&] {
      return std::unexpected(fmt::format(
          "settings takes NAME=true or NAME=false with a NAME of disconnect_on_quit, launch_on_login, "
          "wifi_protection or desktop_notifications, not \"{}\"",
          change));
    };
    if (eq == std::string::npos) return wrong();
    const std::string_view name = std::string_view(change).substr(0, eq);
    const std::string_view value = std::string_view(change).substr(eq + 1);
    bool ipc::Settings::* field = name == "disconnect_on_quit"      ? &ipc::Settings::disconnect_on_quit
                                  : name == "launch_on_login"       ? &ipc::Settings::launch_on_login
                                  : name == "wifi_protection"       ? &ipc::Settings::wifi_protection
                                  : name == "desktop_notifications" ? &ipc::Settings::desktop_notifications
                                                                    : nullptr;
    if (field == nullptr || (value != "true" && value != "false")) return wrong();
    changes.emplace_back(field, value == "true");
  }
  return changes;
}

struct CommandForm {
  std::string_view name;
  std::size_t min_args;
  std::size_t max_args;
  std::string_view takes;
};

constexpr std::size_t kAny = static_cast<std::size_t>(-1);
// The commands of kUsage with the arguments each takes.
constexpr CommandForm kCommands[] = {
    {"state", 0, 0, "no arguments"},
    {"watch", 0, 0, "no arguments"},
    {"az-client-id", 0, 0, "no arguments"},
    {"login", 1, 1, "USER"},
    {"verify-mfa", 0, 0, "no arguments"},
    {"connect", 0, 0, "no arguments"},
    {"disconnect", 0, 0, "no arguments"},
    {"pause", 0, 0, "no arguments"},
    {"logout", 0, 0, "no arguments"},
    {"settings", 0, kAny, "[NAME=true|false ...]"},
    {"targets", 0, 0, "no arguments"},
    {"challenge", 0, 0, "no arguments"},
    {"teleport", 2, 3, "ZONE REASON [--challenge]"},
    {"upload-diagnostics", 0, 0, "no arguments"},
    {"debug-log", 1, 1, "TEXT"},
};

// What is wrong with the command line for kUsage's forms, checked before
// connecting so that a mistake is told as one, with or without an agent;
// none when it is one of them.
std::optional<std::string> malformed(const Options& options) {
  const auto form = std::ranges::find(kCommands, options.command, &CommandForm::name);
  if (form == std::end(kCommands)) return fmt::format("no command \"{}\"", options.command);
  const std::size_t n = options.args.size();
  if (n < form->min_args || n > form->max_args) {
    return fmt::format("{} takes {}, not {} argument{}", form->name, form->takes, n, n == 1 ? "" : "s");
  }
  if (options.command == "settings") {
    if (auto changes = parse_changes(options.args); !changes) return changes.error();
  }
  if (options.command == "teleport" && n == 3 && options.args[2] != "--challenge") {
    return fmt::format("teleport's third argument can only be --challenge, not \"{}\"", options.args[2]);
  }
  return std::nullopt;
}

template <class T>
bool is(const ipc::Message& m) {
  return std::holds_alternative<T>(m);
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

// What the agent has shown this tray: the newest State and Connection. It
// never shows one older than what it showed before.
struct Shown {
  std::optional<ipc::State> state;
  std::optional<ipc::Connection> connection;

  void take(const ipc::Message& m) {
    if (const auto* s = std::get_if<ipc::msg::State>(&m)) {
      state = *s->value;
      connection = state->connection;
    } else if (const auto* c = std::get_if<ipc::msg::Connection>(&m)) {
      connection = *c->value;
    }
  }
};

// The State the agent greets every new connection with. Taken before any
// request, so that it is never mistaken for a request's answer.
int read_greeting(TrayClient& tray, std::chrono::milliseconds timeout, Shown& shown) {
  auto greeting = tray.receive_until([](const ipc::MessageWrapper& w) { return is<ipc::msg::State>(w.msg); }, timeout);
  if (!greeting) return failed(greeting.error());
  shown.take(greeting->msg);
  return kDone;
}

// Sends `request` and takes in what the agent shows until it has handled
// it. The State or Connection that a request makes may give way to a newer
// one of the tenancy's own, or never come (a refused logout), so the end is
// told by the answer to a request sent after it: the agent handles a
// connection's requests one at a time, in order.
int show_after(TrayClient& tray, ipc::Message request, std::chrono::milliseconds timeout, Shown& shown) {
  if (auto sent = tray.send({std::move(request), kRequestId}); !sent) return failed(sent.error());
  if (auto sent = tray.send({ipc::msg::FetchAzClientId{}, kRequestId}); !sent) return failed(sent.error());
  auto end = tray.receive_until([](const ipc::MessageWrapper& w) { return is<ipc::msg::AzClientId>(w.msg); },
                                timeout, [&](const ipc::MessageWrapper& w) { shown.take(w.msg); });
  if (!end) return failed(end.error());
  return kDone;
}

// Whether a Disconnect left the tunnel as it was: neither going down nor
// paused.
bool kept(const ipc::Connection& connection) {
  return !connection.reconnect_deadline && connection.state != ipc::ConnectionState::Disconnected &&
         connection.state != ipc::ConnectionState::Disconnecting;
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

// A secret for `what`, or none (and the reason printed) at the end of the input.
std::optional<base::Secret> secret(const char* variable, std::string_view prompt, std::string_view what) {
  auto value = mg_tray::read_secret(variable, prompt);
  if (!value) fmt::print(stderr, "mg-tray: no {} (set {} or write it to standard input)\n", what, variable);
  return value;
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
// it: the agent drops what a tray that hung up left unhandled.
int send_only(TrayClient& tray, ipc::Message message, std::chrono::milliseconds timeout) {
  Shown ignored;
  return show_after(tray, std::move(message), timeout, ignored);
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
  auto password = secret("MG_TRAY_PASSWORD", "Password: ", "password");
  if (!password) return kUsageError;
  std::optional<ipc::Message> answer;
  status = ask(tray, ipc::msg::Login{user, std::move(*password)}, timeout, is<ipc::msg::LoginResult>,
               [&](const ipc::Message& m) { answer = m; });
  if (status != kDone) return status;
  print_login(*answer);
  return login_status(*answer);
}

// The settings after the changes, as the agent took them (an enforced
// switch stays as the control policy has it).
int settings(TrayClient& tray, const SettingsChanges& changes, std::chrono::milliseconds timeout, Shown& shown) {
  ipc::Message request = ipc::msg::RequestState{};
  if (!changes.empty()) {
    ipc::Settings next = shown.state->settings;
    for (const auto& [field, value] : changes) next.*field = value;
    request = ipc::msg::Settings{std::move(next)};
  }
  if (const int status = show_after(tray, std::move(request), timeout, shown); status != kDone) return status;
  fmt::print("{}\n", base::codec::diagnostic(shown.state->settings));
  return kDone;
}

int logout(TrayClient& tray, std::chrono::milliseconds timeout, Shown& shown) {
  if (const int status = show_after(tray, ipc::msg::Logout{}, timeout, shown); status != kDone) return status;
  if (shown.state->identity.logged_in) {
    fmt::print(stderr, "mg-tray: logout refused: the account stays signed in (the control policy allows no logout)\n");
    return kRefused;
  }
  print_state(*shown.state);
  return kDone;
}

// connect, disconnect and pause: each asks for a change of the tunnel and
// tells the Connection that follows.
int tunnel_request(TrayClient& tray, const std::string& command, std::chrono::milliseconds timeout, Shown& shown) {
  // A tray offers no Connect or pause to a signed-out user: the agent would
  // take a Connect without a word and bring nothing up, and a pause would
  // tell of a disconnect that never was.
  if ((command == "connect" || command == "pause") && !shown.state->identity.logged_in) {
    fmt::print(stderr, "mg-tray: {} refused: no account is signed in (mg-tray login USER first)\n", command);
    return kRefused;
  }
  ipc::Message request = command == "connect" ? ipc::Message(ipc::msg::Connect{}) : ipc::msg::Disconnect{};
  if (const int status = show_after(tray, std::move(request), timeout, shown); status != kDone) return status;
  const ipc::Connection& connection = *shown.connection;
  if (command == "connect") {
    fmt::print("connection: {}\n", connection_line(connection));
  } else if (command == "disconnect") {
    if (kept(connection)) {
      fmt::print(stderr, "mg-tray: disconnect refused: the agent kept the connection ({})\n",
                 base::codec::diagnostic(connection.state));
      return kRefused;
    }
    fmt::print("connection: {}\n", connection_line(connection));
  } else if (connection.reconnect_deadline) {
    fmt::print("paused until {}\n", connection.reconnect_deadline->to_string());
  } else if (!kept(connection)) {
    // The control policy (or its absence) makes the request a plain
    // disconnect.
    fmt::print("disconnected: the control policy grants no pause\n");
  } else {
    fmt::print(stderr, "mg-tray: pause refused: the agent kept the connection ({})\n",
               base::codec::diagnostic(connection.state));
    return kRefused;
  }
  return kDone;
}

// The commands that tell what the agent shows after their request: they
// read the greeting first.
int shown_command(TrayClient& tray, const Options& options, std::chrono::milliseconds timeout) {
  Shown shown;
  if (const int status = read_greeting(tray, timeout, shown); status != kDone) return status;
  const std::string& command = options.command;
  if (command == "settings") return settings(tray, *parse_changes(options.args), timeout, shown);
  if (command == "logout") return logout(tray, timeout, shown);
  if (command == "state") {
    if (const int status = show_after(tray, ipc::msg::RequestState{}, timeout, shown); status != kDone) return status;
    print_state(*shown.state);
    return kDone;
  }
  return tunnel_request(tray, command, timeout, shown);
}

int teleport(TrayClient& tray, const Options& options, std::chrono::milliseconds timeout) {
  const bool with_challenge = options.args.size() == 3;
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
    auto code = secret("MG_TRAY_CODE", "One-time code: ", "one-time code");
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
  if (command == "state" || command == "settings" || command == "logout" || command == "connect" ||
      command == "disconnect" || command == "pause") {
    return shown_command(tray, options, timeout);
  }
  if (command == "login") return login(tray, args[0], timeout);
  if (command == "teleport") return teleport(tray, options, timeout);
  if (command == "debug-log") return send_only(tray, ipc::msg::DebugLog{args[0]}, timeout);
  if (command == "az-client-id") {
    return ask(tray, ipc::msg::FetchAzClientId{}, timeout, is<ipc::msg::AzClientId>,
               [](const ipc::Message& m) { fmt::print("{}\n", std::get<ipc::msg::AzClientId>(m).value); });
  }
  if (command == "verify-mfa") {
    auto code = secret("MG_TRAY_CODE", "One-time code: ", "one-time code");
    if (!code) return kUsageError;
    int result = kDone;
    const int status = ask(tray, ipc::msg::VerifyMfa{std::move(*code)}, timeout, is<ipc::msg::LoginResult>,
                           [&](const ipc::Message& m) {
                             print_login(m);
                             result = login_status(m);
                           });
    return status != kDone ? status : result;
  }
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
  return usage(fmt::format("no command \"{}\"", command));
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(std::vector<std::string_view>(argv + 1, argv + argc));
  if (!options) return usage(options.error());
  if (options->help) {
    std::fputs(kUsage, stdout);
    return kDone;
  }
  if (auto wrong = malformed(*options)) return usage(*wrong);
  if (auto problem = pipe_dir_problem(*options)) {
    fmt::print(stderr, "mg-tray: {}\n", *problem);
    return kUsageError;
  }
  auto tray = TrayClient::connect(options->socket);
  if (!tray) return not_connected(*options, tray.error());
  return run_command(*tray, *options);
}
