#pragma once
// For the one file that adds a WebSocket endpoint to the fake service: a
// request that asks for an upgrade on a registered path is recorded and then
// handed, with its TLS stream, to the handler, which owns the connection from
// then on (the server's thread runs it; the connection closes when it ends).
//
//   server.upgrades().add("/ws/agents/", [](TlsStream& stream, UpgradeRequest request)
//                             -> boost::asio::awaitable<void> { ... websocket accept ... });
//
// Includes Beast: keep it out of every other file.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "support/fake_mg/fake_mg.hpp"

namespace fake_mg {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;
using UpgradeHandler = std::function<boost::asio::awaitable<void>(TlsStream& stream, UpgradeRequest request)>;

class UpgradeRegistry {
 public:
  // Upgrade requests whose path starts with `path_prefix` go to `handler`.
  void add(std::string path_prefix, UpgradeHandler handler) {
    std::lock_guard lock(mutex_);
    handlers_.emplace_back(std::move(path_prefix), std::move(handler));
  }

  // The handler of the longest registered prefix of `path`.
  std::optional<UpgradeHandler> find(std::string_view path) const {
    std::lock_guard lock(mutex_);
    const std::pair<std::string, UpgradeHandler>* best = nullptr;
    for (const auto& entry : handlers_) {
      if (path.starts_with(entry.first) && (best == nullptr || entry.first.size() > best->first.size())) {
        best = &entry;
      }
    }
    if (best == nullptr) return std::nullopt;
    return best->second;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, UpgradeHandler>> handlers_;
};

}  // namespace fake_mg
