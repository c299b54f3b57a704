/*
 * Takes events from local writers over a Unix socket and puts them into the event log, answering
 * line by line. start() prepares the socket completely, then hands it to one thread whose poll
 * loop accepts writers, reads them and sends the answers. Each connection has its own line buffer,
 * so a line may arrive in pieces. The client list belongs to that thread and needs no lock; stop()
 * wakes the thread through an eventfd and joins it.
 */
#include "manager/src/platform/linux/event_feed.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "manager/src/platform/linux/errno_error.hpp"
#include "manager/src/platform/unique_fd.hpp"

namespace manager::platform {

namespace event_feed {

struct FeedLine {
  std::string channel;
  std::string xml;
};
BOOST_DESCRIBE_STRUCT(FeedLine, (), (channel, xml))

}  // namespace event_feed

namespace {

constexpr std::string_view kLogTarget = "manager::platform::windows::win_event";
// An event's JSON line may escape its text: room for that, and no more.
constexpr std::size_t kMaxLine = LinuxEventLog::kMaxEventSize * 2 + 4096;
constexpr std::size_t kMaxClients = 16;

struct Client {
  UniqueFd fd;
  EventFeedReader reader;
};

base::Error errno_error(std::string_view what) {
  return base::Error(std::string(what), base::Error(os_error_from_errno(errno).message()));
}

}  // namespace

// Cuts the buffer at newlines and keeps the unfinished rest for the next call: after "A\nB", line
// A is answered and "B" waits. A bad line costs only its own error answer; the lines after it are
// still handled.
bool EventFeedReader::take(std::string_view bytes, std::vector<std::string>& answers) {
  buffer_.append(bytes);
  std::size_t start = 0;
  for (std::size_t end; (end = buffer_.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line = std::string_view(buffer_).substr(start, end - start);
    auto parsed = base::json::from_text<event_feed::FeedLine>(line);
    if (!parsed) {
      answers.push_back("error: " + parsed.error().message());
      continue;
    }
    auto written = log_->write(parsed->channel, std::move(parsed->xml));
    answers.push_back(written ? std::string("ok") : "error: " + written.error().diagnostic());
  }
  buffer_.erase(0, start);
  // Only the unfinished rest is measured, which bounds what a writer can pile up without sending a
  // newline.
  if (buffer_.size() > kMaxLine) {
    answers.push_back("error: line too long");
    return false;
  }
  return true;
}

struct EventFeedServer::Impl {
  std::filesystem::path path;
  std::shared_ptr<LinuxEventLog> log;
  PeerCheck check;
  UniqueFd listener;
  UniqueFd stop_fd;
  std::thread thread;
  bool stopped = false;

  // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that could end
  // the process.
  void reply(Client& client, std::string_view text) {
    std::string line(text);
    line += '\n';
    // A writer that does not read its answers loses them, never the feed.
    (void)::send(client.fd.get(), line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }

  // False when the client is done.
  bool read_client(Client& client) {
    char chunk[65536];
    // One read per round: poll reports leftover bytes again, so a busy writer can't keep the
    // others waiting.
    const ssize_t n = ::recv(client.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) return false;
    std::vector<std::string> answers;
    const bool keep = client.reader.take(std::string_view(chunk, static_cast<std::size_t>(n)), answers);
    for (const auto& answer : answers) reply(client, answer);
    return keep;
  }

  void accept_client(std::vector<Client>& clients) {
    UniqueFd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) return;
    struct ucred peer {};
    socklen_t size = sizeof peer;
    // The order of the tests matters: when getsockopt fails, peer still holds uid 0, which
    // trusted_peer would accept, so the failure has to refuse the writer first.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || !check(peer.uid)) {
      MG_WARN("Event feed refused a writer (uid {})", peer.uid);
      return;
    }
    if (clients.size() >= kMaxClients) return;
    clients.push_back(Client{std::move(fd), EventFeedReader(*log)});
  }

  void run() {
    std::vector<Client> clients;
    while (true) {
      // Rebuilt each round so that slot i + 2 belongs to clients[i]; slots 0 and 1 are the stop
      // signal and the listener.
      std::vector<pollfd> fds{{stop_fd.get(), POLLIN, 0}, {listener.get(), POLLIN, 0}};
      for (const auto& c : clients) fds.push_back({c.fd.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        MG_WARN("Event feed stopped: {}", errno_error("poll").diagnostic());
        return;
      }
      if (fds[0].revents != 0) return;
      // Clients first: accepting may add to the list the poll set was made of.
      for (std::size_t i = clients.size(); i-- > 0;) {
        // Going from the last client down, an erase moves only entries already handled, so the
        // remaining indexes still match fds.
        if (fds[i + 2].revents != 0 && !read_client(clients[i])) clients.erase(clients.begin() + static_cast<long>(i));
      }
      if (fds[1].revents != 0) accept_client(clients);
    }
  }
};

bool EventFeedServer::trusted_peer(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

EventFeedServer::EventFeedServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

EventFeedServer::~EventFeedServer() { stop(); }

// Later calls return at once, so the destructor may follow an explicit stop(). The flag is a plain
// bool: calls must not overlap.
void EventFeedServer::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  // Nothing reads the eventfd, so it stays readable and the loop sees it even if it was busy at
  // this moment.
  const std::uint64_t one = 1;
  (void)::write(impl_->stop_fd.get(), &one, sizeof one);
  impl_->thread.join();
  std::error_code ec;
  std::filesystem::remove(impl_->path, ec);
}

base::Result<std::unique_ptr<EventFeedServer>> EventFeedServer::start(std::filesystem::path socket_path,
                                                                      std::shared_ptr<LinuxEventLog> log,
                                                                      PeerCheck check) {
  auto impl = std::make_unique<Impl>();
  impl->path = std::move(socket_path);
  impl->log = std::move(log);
  impl->check = std::move(check);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = impl->path.string();
  // The terminating NUL must fit too, hence >=: with the 108 bytes Linux gives sun_path, the
  // longest path has 107 characters.
  if (path.size() >= sizeof address.sun_path) return base::fail("event feed: socket path too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  struct stat existing {};
  // bind() fails on an existing path, so an old socket has to go first. lstat doesn't follow
  // links, so a symbolic link is refused like any other non-socket.
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) return base::fail("event feed: " + path + " is not a socket");
    ::unlink(path.c_str());
  }
  impl->listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!impl->listener) return std::unexpected(errno_error("event feed: socket"));
  if (::bind(impl->listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(errno_error("event feed: bind"));
  }
  // The folder is the agent's own; the peer check holds for the moment
  // before the mode is set as well.
  if (::chmod(path.c_str(), 0600) != 0) return std::unexpected(errno_error("event feed: chmod"));
  if (::listen(impl->listener.get(), 8) != 0) return std::unexpected(errno_error("event feed: listen"));
  impl->stop_fd = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (!impl->stop_fd) return std::unexpected(errno_error("event feed: eventfd"));
  // The raw pointer stays valid when impl is moved below, since the Impl itself stays in place,
  // and stop() joins the thread before it is destroyed.
  impl->thread = std::thread([raw = impl.get()] { raw->run(); });
  return std::unique_ptr<EventFeedServer>(new EventFeedServer(std::move(impl)));
}

}  // namespace manager::platform
