/*
 * Answers DNS queries over UDP from a table that a test may change while a background thread
 * serves. One receive is outstanding at a time: its handler parses the datagram, counts the query,
 * copies the table's entry and replies before the next receive starts. The table and the counts
 * are shared with the calling threads under one mutex; the buffer and the peer go without it, as
 * the receive chain alone uses them. Names are lower-cased when stored and when looked up, so case
 * makes no difference.
 */
#include "base/net/testing/fake_dns.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include <boost/asio/io_context.hpp>

namespace base::net::testing {
namespace {

struct Answer {
  std::vector<boost::asio::ip::address_v4> addresses;
};
struct NxDomain {};
struct Silent {};
using Entry = std::variant<Answer, NxDomain, Silent>;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The question's name and where the question ends; nothing if malformed.
std::optional<std::pair<std::string, std::size_t>> read_question(const std::uint8_t* data, std::size_t size) {
  // The question follows the 12-byte header as labels, each after its length, up to a zero. For
  // "foo.test" they take 10 bytes, so the zero is passed at 22 and the question ends at 26, after
  // type and class.
  std::size_t pos = 12;
  std::string name;
  while (pos < size) {
    const std::size_t length = data[pos++];
    if (length == 0) {
      if (pos + 4 > size) return std::nullopt;
      return std::pair{lower(name), pos + 4};
    }
    // A label has at most 63 bytes; a larger value would be a compression pointer, which is not
    // followed here.
    if (length > 63 || pos + length > size) return std::nullopt;
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(data + pos), length);
    pos += length;
  }
  return std::nullopt;
}

}  // namespace

struct FakeDns::Impl {
  // Declared before the socket, so that it is destroyed after the socket that uses it.
  boost::asio::io_context io;
  boost::asio::ip::udp::socket socket;
  std::array<std::uint8_t, 512> buffer{};
  boost::asio::ip::udp::endpoint peer;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, Entry> table;
  std::map<std::string, std::size_t> counts;
  std::map<std::string, std::chrono::steady_clock::time_point> first_at;
  std::size_t total = 0;
  std::thread thread;

  explicit Impl(const boost::asio::ip::udp::endpoint& bind_to) : socket(io, bind_to) {}

  void receive() {
    socket.async_receive_from(boost::asio::buffer(buffer), peer, [this](boost::system::error_code ec, std::size_t n) {
      if (ec == boost::asio::error::operation_aborted) return;
      if (!ec) handle(n);
      // Only after `handle`, since the next receive overwrites the buffer and the peer that the
      // reply is made from.
      receive();
    });
  }

  void handle(std::size_t size) {
    if (size < 12) return;
    const auto question = read_question(buffer.data(), size);
    if (!question) return;
    std::optional<Entry> entry;
    {
      // Silent and unknown names are counted too, and before any reply leaves, so a caller that
      // has its answer finds the query counted. The entry is copied so that the lock is not held
      // while sending.
      std::lock_guard lock(mutex);
      ++counts[question->first];
      first_at.try_emplace(question->first, std::chrono::steady_clock::now());
      ++total;
      changed.notify_all();
      if (auto it = table.find(question->first); it != table.end()) entry = it->second;
    }
    if (entry && std::holds_alternative<Silent>(*entry)) return;
    // `second` lies just past type and class, so the type is the first two of the last four bytes,
    // high byte first.
    const std::uint16_t qtype = static_cast<std::uint16_t>(buffer[question->second - 4] << 8 | buffer[question->second - 3]);

    std::vector<std::uint8_t> reply(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(question->second));
    const bool nx = entry && std::holds_alternative<NxDomain>(*entry);
    reply[2] = static_cast<std::uint8_t>(0x81 | (buffer[2] & 0x01));  // QR, RD copied
    reply[3] = static_cast<std::uint8_t>(0x80 | (nx ? 3 : 0));         // RA, rcode
    // The reply was cut after the question, so the counts of the later sections must not promise
    // records that are gone.
    reply[6] = reply[7] = reply[8] = reply[9] = reply[10] = reply[11] = 0;
    std::size_t answers = 0;
    // Type 1 is A. Another type, such as AAAA, gets a reply without records even where the name
    // has addresses.
    if (entry && qtype == 1) {
      if (const auto* answer = std::get_if<Answer>(&*entry)) {
        for (const auto& address : answer->addresses) {
          // The name is a pointer to offset 12, where the question's name starts; then type A,
          // class IN, 60 seconds to live and 4 bytes of address.
          const std::uint8_t record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
          reply.insert(reply.end(), std::begin(record), std::end(record));
          const auto bytes = address.to_bytes();
          reply.insert(reply.end(), bytes.begin(), bytes.end());
          ++answers;
        }
      }
    }
    reply[7] = static_cast<std::uint8_t>(answers);
    boost::system::error_code ignored;
    socket.send_to(boost::asio::buffer(reply), peer, 0, ignored);
  }
};

FakeDns::FakeDns() : FakeDns(boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0)) {}

FakeDns::FakeDns(const boost::asio::ip::udp::endpoint& bind_to) : impl_(std::make_unique<Impl>(bind_to)) {
  // Queued before the thread starts: `run()` returns at once when it has no work.
  impl_->receive();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeDns::~FakeDns() {
  // The pending receive would keep `run()` going for ever, so it is stopped first; the join then
  // ends all use of `impl_` before it is freed.
  impl_->io.stop();
  impl_->thread.join();
}

boost::asio::ip::udp::endpoint FakeDns::endpoint() const { return impl_->socket.local_endpoint(); }

void FakeDns::answer(const std::string& name, std::vector<boost::asio::ip::address_v4> addresses) {
  std::lock_guard lock(impl_->mutex);
  impl_->table[lower(name)] = Answer{std::move(addresses)};
}

void FakeDns::nxdomain(const std::string& name) {
  std::lock_guard lock(impl_->mutex);
  impl_->table[lower(name)] = NxDomain{};
}

void FakeDns::silent(const std::string& name) {
  std::lock_guard lock(impl_->mutex);
  impl_->table[lower(name)] = Silent{};
}

std::size_t FakeDns::queries(const std::string& name) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->counts.find(lower(name));
  return it == impl_->counts.end() ? 0 : it->second;
}

std::optional<std::chrono::steady_clock::time_point> FakeDns::first_query_at(const std::string& name) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->first_at.find(lower(name));
  if (it == impl_->first_at.end()) return std::nullopt;
  return it->second;
}

std::size_t FakeDns::total_queries() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->total;
}

}  // namespace base::net::testing

namespace base::net::testing {

bool FakeDns::wait_for_queries(const std::string& name, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // The count is checked before waiting, so queries that came before the call also satisfy it. Any
  // name's query wakes the wait, and the check sorts them out.
  return impl_->changed.wait_for(lock, limit, [&] {
    auto it = impl_->counts.find(lower(name));
    return it != impl_->counts.end() && it->second >= n;
  });
}

}  // namespace base::net::testing
