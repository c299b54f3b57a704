/*
 * Sends one JSON line over a Unix stream socket and returns the line that comes back. Connecting
 * is retried through wait_until; the record is then written with both values escaped by json_text,
 * and the answer is read up to its newline. An address that is too long or a connection that never
 * succeeds is reported as text through the same return value.
 */
#include "support/event_feed.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "support/process.hpp"

namespace tests::support {

namespace {

std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string feed_event(const std::filesystem::path& platform_dir, const std::string& channel, const std::string& xml,
                       std::chrono::milliseconds patience) {
  const std::string socket_path = (platform_dir / "event_feed.sock").string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equality is refused too, because the copy below includes the terminating NUL.
  if (socket_path.size() >= sizeof address.sun_path) return "socket path too long: " + socket_path;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  int fd = -1;
  const bool connected = wait_until(
      [&] {
        // Each try gets a fresh socket, and fd stays open only when the connection succeeded.
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
        ::close(fd);
        fd = -1;
        return false;
      },
      patience);
  if (!connected) return "the feed never took a connection";
  const std::string line = "{\"channel\":" + json_text(channel) + ",\"xml\":" + json_text(xml) + "}\n";
  (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::string answer;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') answer += c;
  ::close(fd);
  return answer;
}

}  // namespace tests::support
