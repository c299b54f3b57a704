// mg-scm: the stand-in service control manager and its command line.
// Scripts outside the project rely on these forms; see README.md.

#include <signal.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/src/platform/linux/scm_service_manager.hpp"
#include "manager/src/platform/linux/scm_wire.hpp"
#include "server.hpp"

namespace {

using namespace manager::platform;

// Printed on standard output when help is asked for, and on standard error, after the reason, for
// a usage error.
constexpr const char* kUsage =
    "usage: mg-scm serve\n"
    "       mg-scm create [--kernel-driver] NAME PATH [ARG...]\n"
    "       mg-scm delete NAME\n"
    "       mg-scm start NAME\n"
    "       mg-scm stop NAME\n"
    "       mg-scm control NAME CODE\n"
    "       mg-scm query NAME\n"
    "       mg-scm list\n"
    "Every form reaches the manager through the socket that MG_SCM_SOCKET names.\n"
    "  serve    runs the manager in the foreground, listening on that socket; SIGINT or\n"
    "           SIGTERM stops every running service, then the manager\n"
    "  create   registers NAME, whose process is PATH ARG... (a relative PATH is taken from\n"
    "           the current folder); --kernel-driver: a driver service, PATH its driver file\n"
    "  delete   marks NAME for deletion: it goes once it is stopped and no longer open\n"
    "  start    starts NAME; returns once its process has connected to the manager\n"
    "  stop     sends NAME the STOP control\n"
    "  control  sends NAME the control CODE and prints its answer (0: done)\n"
    "  query    prints NAME's state and exit code, then every status it reported\n"
    "  list     prints every registered service, one line each\n"
    "Exit codes: 0 done; 1 refused (mg-scm: error CODE: TEXT); 2 a usage error.\n";

// The server that a signal shuts down. It is null except while serve() has one to run, and atomic
// because a signal handler may read it at any moment.
std::atomic<mg_scm::Server*> g_server{nullptr};

void on_signal(int) {
  // The pointer is loaded once, so the null test and the call see the same value even if serve()
  // clears it in between.
  if (auto* server = g_server.load()) server->request_shutdown();
}

// A command line that is none of the forms: what was wrong, then the forms.
int usage(std::string_view wrong) {
  // `wrong` comes first so that the reason stands above the long list of forms. The result is the
  // exit code for a usage error, which callers return as it is.
  fmt::print(stderr, "mg-scm: {}\n{}", wrong, kUsage);
  return 2;
}

// The manager's socket, or none (and the reason printed) when the
// environment does not name it.
const char* socket_path() {
  // A variable that is set but empty counts as not set.
  const char* path = std::getenv(scm_wire::kSocketVariable);
  if (path != nullptr && *path != '\0') return path;
  fmt::print(stderr, "mg-scm: {} is not set: it names the socket that `mg-scm serve` listens on\n",
             scm_wire::kSocketVariable);
  return nullptr;
}

// Takes unsigned decimal that fits 32 bits and fills the whole text. "128" gives 128; "-1", "+1"
// and "4294967296" give none, and so does "0x10", where parsing stops at the x and `end` falls
// short of the text's end.
std::optional<std::uint32_t> control_code(std::string_view text) {
  std::uint32_t code = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return code;
}

bool is_help(std::string_view arg) { return arg == "--help" || arg == "-h"; }

// Whether the command line asks for help: the word alone, or -h/--help in
// place of a form's own arguments (not among the ARGs that `create` hands
// to the service's program).
bool asks_help(const std::vector<std::string_view>& args) {
  // `args` must hold at least the verb here; main() sees to that.
  if (args[0] == "help" || is_help(args[0])) return true;
  std::size_t own = args.size();
  // `own` counts the verb too: create NAME PATH is 3 words, 4 with the flag. So `create svc /bin/x
  // --help` hands --help to the service's program, while `create svc --help` asks for help. The
  // min keeps the range inside a command line shorter than its form.
  if (args[0] == "create") own = std::min(own, args.size() > 1 && args[1] == "--kernel-driver" ? std::size_t{4} : std::size_t{3});
  return std::any_of(args.begin() + 1, args.begin() + static_cast<std::ptrdiff_t>(own), is_help);
}

// What is wrong with `args` for the forms of kUsage, checked before the
// manager is asked anything; none when it is one of them.
std::optional<std::string> malformed(const std::vector<std::string_view>& args) {
  const std::string_view verb = args[0];
  // Arguments after the verb, which is itself not counted.
  const std::size_t n = args.size() - 1;
  const auto takes = [&](std::size_t wanted, std::string_view what) -> std::optional<std::string> {
    if (n == wanted) return std::nullopt;
    return fmt::format("{} takes {}, not {} argument{}", verb, what, n, n == 1 ? "" : "s");
  };
  if (verb == "serve" || verb == "list") return takes(0, "no arguments");
  if (verb == "delete" || verb == "start" || verb == "stop" || verb == "query") return takes(1, "NAME");
  if (verb == "control") {
    if (auto wrong = takes(2, "NAME CODE")) return wrong;
    // This check is what lets command() dereference control_code() later without testing it again.
    if (!control_code(args[2])) return fmt::format("control's CODE is a number, not \"{}\"", args[2]);
    return std::nullopt;
  }
  if (verb == "create") {
    // The flag does not count towards NAME and PATH: `create --kernel-driver x` has n = 2, leaves
    // 1 and is refused. Testing n > 0 first keeps args[1] in range and the subtraction from
    // wrapping below zero.
    if (n - (n > 0 && args[1] == "--kernel-driver" ? 1 : 0) >= 2) return std::nullopt;
    return "create takes [--kernel-driver] NAME PATH [ARG...]";
  }
  return fmt::format("no command \"{}\"", verb);
}

int failed(const OsError& error) {
  fmt::print(stderr, "mg-scm: error {}: {}\n", error.code, error.text);
  return 1;
}

// The manager, or its error told: where nothing serves the socket, or the
// caller may not use the manager on it, which socket that was and where its
// path came from.
base::Result<ScHandle, OsError> open_manager(ScmServiceManager& scm, std::uint32_t access, std::string_view socket) {
  // An error is printed here and also returned, so callers just exit with 1 and must not print it
  // a second time.
  auto manager = scm.open_sc_manager(access);
  if (!manager && manager.error().code == kRpcServerUnavailable) {
    fmt::print(stderr, "mg-scm: error {}: {} (nothing serves {}, the socket that {} names: is `mg-scm serve` running?)\n",
               manager.error().code, manager.error().text, socket, scm_wire::kSocketVariable);
  } else if (!manager && manager.error().code == kErrorAccessDenied) {
    fmt::print(stderr,
               "mg-scm: error {}: {} (this account may not use the manager at {}, the socket that {} names: only "
               "the account that runs `mg-scm serve` and root may)\n",
               manager.error().code, manager.error().text, socket, scm_wire::kSocketVariable);
  } else if (!manager) {
    failed(manager.error());
  }
  return manager;
}

// Stays in run() until the server finishes, so a return of 0 means that it was started and has
// since shut down.
int serve(const char* path) {
  mg_scm::ServerOptions options;
  options.socket_path = path;
  options.log = [](std::string_view line) { fmt::print(stderr, "{}\n", line); };
  auto server = mg_scm::Server::create(std::move(options));
  if (!server) {
    fmt::print(stderr, "mg-scm: {}\n", server.error());
    return 1;
  }
  // Published before the handlers are installed: from the first signal that reaches on_signal
  // there is a server to stop. Until then a signal has the disposition the process started with.
  g_server.store(server->get());
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A closed standard error must not end the manager; services get the
  // default disposition back when they start.
  signal(SIGPIPE, SIG_IGN);
  (*server)->run();
  // Cleared before `server` is destroyed on return, so that a late signal finds null and not a
  // dead object.
  g_server.store(nullptr);
  return 0;
}

// Opens `name` with `access` and runs `operation` on it.
template <class Operation>
int with_service(ScmServiceManager& scm, std::string_view socket, std::string_view name, std::uint32_t access,
                 Operation operation) {
  // Connecting is all that opening a service by name asks of the manager handle; the verb's own
  // right is requested on the service handle below.
  auto manager = open_manager(scm, kScManagerConnect, socket);
  if (!manager) return 1;
  auto service = scm.open_service(*manager, name, access);
  if (!service) return failed(service.error());
  // Both handles stay in scope until the operation returns, and its result becomes the exit code.
  return operation(*service);
}

int print_lines(const base::Result<std::vector<std::string>, OsError>& lines) {
  if (!lines) return failed(lines.error());
  for (const auto& line : *lines) fmt::print("{}\n", line);
  return 0;
}

// `args` comes without the verb and by value, since the flag is erased from it. malformed() has
// already made sure that NAME and PATH follow the flag, so args[0] and args[1] exist.
int create(ScmServiceManager& scm, std::string_view socket, std::vector<std::string_view> args) {
  ServiceConfig config;
  if (args[0] == "--kernel-driver") {
    config.service_type = kServiceKernelDriver;
    args.erase(args.begin());
  }
  config.name = args[0];
  config.display_name = args[0];
  // The manager runs elsewhere: a relative path means the caller's folder.
  std::error_code ignored;
  // With an error code this overload does not throw: on failure it returns an empty path, and the
  // text is then sent as typed. It does not check that the file exists.
  const auto path = std::filesystem::absolute(std::filesystem::path(args[1]), ignored);
  config.binary_path = path.empty() ? std::string(args[1]) : path.string();
  config.arguments.assign(args.begin() + 2, args.end());
  auto manager = open_manager(scm, kScManagerConnect | kScManagerCreateService, socket);
  if (!manager) return 1;
  auto service = scm.create_service(*manager, config, kServiceAllAccess);
  if (!service) return failed(service.error());
  return 0;
}

// Help is looked for first, then the form, then the socket. Help therefore works without the
// environment variable, and a mistyped command is reported before anything is contacted.
int command(const std::vector<std::string_view>& args) {
  const std::string_view verb = args[0];
  if (asks_help(args)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (auto wrong = malformed(args)) return usage(*wrong);
  const char* path = socket_path();
  if (path == nullptr) return 2;
  // The manager itself needs no client object, so it branches off before one is made.
  if (verb == "serve") return serve(path);
  ScmServiceManager scm;
  if (verb == "create") return create(scm, path, {args.begin() + 1, args.end()});
  if (verb == "list" || verb == "query") {
    auto manager = open_manager(scm, kScManagerConnect, path);
    if (!manager) return 1;
    // args[1] is evaluated for query alone; list has no argument there.
    return print_lines(verb == "list" ? scm.list_lines(*manager) : scm.query_lines(*manager, args[1]));
  }
  if (verb == "delete") {
    // delete, start and stop each ask for the single right that their request needs on the handle.
    return with_service(scm, path, args[1], kDelete, [&](const ScHandle& service) {
      auto deleted = scm.delete_service(service);
      return deleted ? 0 : failed(deleted.error());
    });
  }
  if (verb == "start") {
    return with_service(scm, path, args[1], kServiceStart, [&](const ScHandle& service) {
      auto started = scm.start_service(service, {});
      return started ? 0 : failed(started.error());
    });
  }
  if (verb == "stop") {
    return with_service(scm, path, args[1], kServiceStop, [&](const ScHandle& service) {
      auto stopped = scm.control_service(service, kServiceControlStop);
      return stopped ? 0 : failed(stopped.error());
    });
  }
  // Every other verb has returned by now, so this is `control`, and malformed() has already parsed
  // the same text successfully.
  const std::uint32_t code = *control_code(args[2]);
  // Which right is needed depends on the code (stop, interrogate, pause or user-defined), so the
  // handle asks for all of them rather than repeat the manager's mapping here.
  return with_service(scm, path, args[1], kServiceAllAccess, [&](const ScHandle& service) {
    auto outcome = scm.send_control(service, code);
    if (!outcome) return failed(outcome.error());
    // The answer is the service's own result: a value other than 0 is printed, but the exit code
    // is still 0 because the control was delivered.
    fmt::print("{}\n", outcome->answer);
    return 0;
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Guarantees the args[0] that command(), asks_help() and malformed() read without a check.
  if (argc < 2) return usage("no command");
  return command(std::vector<std::string_view>(argv + 1, argv + argc));
}
