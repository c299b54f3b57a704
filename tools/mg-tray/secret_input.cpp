#include "secret_input.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

namespace mg_tray {
namespace {

// The terminal's settings while echo is off, for a signal handler to put
// back: a program ended at the prompt must not leave the terminal mute.
termios g_saved{};
volatile sig_atomic_t g_muted = 0;

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restore_and_end(int signal_number) {
  if (g_muted != 0) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// Echo off on standard input while it lives; the typed line end is still
// shown, so that the next output starts on a line of its own.
class EchoOff {
 public:
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &g_saved) != 0) return;
    struct sigaction action {};
    action.sa_handler = restore_and_end;
    ::sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], &action, &previous_[i]);
    }
    installed_ = true;
    termios quiet = g_saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    g_muted = 1;
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) g_muted = 0;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff() {
    if (!installed_) return;
    if (g_muted != 0) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
    g_muted = 0;
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
  }

 private:
  bool installed_ = false;
  struct sigaction previous_[std::size(kEndingSignals)] {};
};

}  // namespace

std::optional<base::Secret> read_secret(const char* variable, std::string_view prompt) {
  if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') {
    return base::Secret(std::string(value));
  }
  std::optional<EchoOff> quiet;
  if (::isatty(STDIN_FILENO) == 1) {
    quiet.emplace();
    std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  }
  std::string line;
  const bool read = static_cast<bool>(std::getline(std::cin, line));
  // At the end of the input nothing echoed the line end.
  if (quiet && !read) std::fputc('\n', stderr);
  quiet.reset();
  if (!read) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  base::Secret secret(line);
  base::wipe_string(line);
  return secret;
}

}  // namespace mg_tray
