#pragma once
// One page of a paged list of the management service ("results" holds the
// page's items; "next" is absent on the last page). An item that does not
// read fails the whole page.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

namespace manager::data_model {

template <class T>
struct Paginated {
  std::uint64_t count = 0;
  std::optional<std::string> next;  // address of the following page
  std::optional<std::string> previous;
  std::uint64_t page = 0;
  std::vector<T> results;

  friend bool operator==(const Paginated&, const Paginated&) = default;

  BOOST_DESCRIBE_CLASS(Paginated, (), (count, next, previous, page, results), (), ())
};

}  // namespace manager::data_model
