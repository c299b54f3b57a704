#include "manager/src/data_model/peer_connect.hpp"

#include <boost/mp11/algorithm.hpp>

#include "base/json/json.hpp"

namespace manager::data_model {

base::Result<PeerPostResponse, base::json::Error> deserialize_peer_post_response(std::string_view body) {
  auto document = base::json::parse(body, base::json::Trailing::Defer);
  if (!document) return std::unexpected(std::move(document.error()));
  const base::json::Value root = document->root();

  // A shape's own fault only passes the answer on to the next shape, so the
  // shapes read without positions and their errors are dropped.
  std::optional<PeerPostResponse> answer;
  boost::mp11::mp_for_each<boost::mp11::mp_iota_c<std::variant_size_v<PeerPostResponse>>>([&](auto I) {
    if (answer) return;
    using Shape = std::variant_alternative_t<I, PeerPostResponse>;
    Shape shape{};
    if (base::json::Codec<Shape>::read(root, shape, base::json::ReadContext{base::json::Source::Buffered})) {
      answer.emplace(std::in_place_index<I>, std::move(shape));
    }
  });
  if (!answer) return std::unexpected(base::json::no_matching_variant("PeerPostResponse"));
  if (auto trailing = document->check_trailing(); !trailing) return std::unexpected(std::move(trailing.error()));
  return std::move(*answer);
}

}  // namespace manager::data_model
