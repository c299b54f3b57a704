// The two lists the service sends in pages.

#include "base/json/json.hpp"
#include "manager/src/clients/marrowgate/answers.hpp"
#include "manager/src/clients/marrowgate/api_client.hpp"
#include "manager/src/clients/marrowgate/url.hpp"
#include "manager/src/data_model/paginated.hpp"

namespace manager::clients::marrowgate {

namespace {

using base::async::Awaitable;

// A list longer than this is a service that links its pages in a circle.
constexpr int kMaxPages = 1000;

}  // namespace

template <class T>
Awaitable<ApiResult<std::vector<T>>> ApiClient::get_paged(std::string first_path) const {
  std::vector<T> items;
  std::optional<std::string> next = url(first_path);
  int pages = 0;
  while (next) {
    if (++pages > kMaxPages) co_return std::unexpected(ApiError::other(base::Error("more than 1000 pages")));
    // The bearer token goes only to the service it belongs to, and only
    // over https: a link without a scheme or to plain http is refused too.
    if (!is_https_url(*next) || !same_origin(*next, base_url_)) {
      co_return std::unexpected(ApiError::other(
          base::Error("next page is not on the management service", base::Error(without_query(*next)))));
    }
    base::http::Request request = base::http::Request::get(*next);
    auto sent = co_await send_authorized(std::move(request));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    auto checked = require_success(std::move(*sent));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    auto page = base::json::from_text<data_model::Paginated<T>>(checked->body);
    if (!page) {
      co_return std::unexpected(ApiError::transport(
          base::http::HttpError::decode_error(checked->effective_url, base::Error::from(page.error()))));
    }
    items.insert(items.end(), std::make_move_iterator(page->results.begin()),
                 std::make_move_iterator(page->results.end()));
    next = std::move(page->next);
  }
  co_return items;
}

Awaitable<ApiResult<std::vector<ipc::Zone>>> ApiClient::get_teleport_targets() const {
  co_return co_await get_paged<ipc::Zone>("/zones/peers/teleport/targets/");
}

Awaitable<ApiResult<std::vector<data_model::RoutingPolicy>>> ApiClient::get_routing_policies() const {
  co_return co_await get_paged<data_model::RoutingPolicy>("/routing_policies/agent/");
}

}  // namespace manager::clients::marrowgate
