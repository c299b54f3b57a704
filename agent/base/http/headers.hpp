#pragma once
// Header fields of a request or an answer: an ordered list of name and value,
// looked up without regard to the case of the name.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::http {

struct Header {
  std::string name;
  std::string value;

  friend bool operator==(const Header&, const Header&) = default;
};

class HeaderMap {
 public:
  HeaderMap() = default;
  HeaderMap(std::initializer_list<Header> headers) : headers_(headers) {}

  // Adds a field after the others; an earlier one of the same name stays.
  void append(std::string name, std::string value);
  // Replaces every field of that name by this one.
  void set(std::string name, std::string value);
  // Removes every field of that name.
  void remove(std::string_view name);
  // Overwrites every name and value where it lies in memory, then empties
  // the map: a field may carry a credential.
  void wipe() noexcept;

  // The first value of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  bool empty() const { return headers_.empty(); }
  std::size_t size() const { return headers_.size(); }
  auto begin() const { return headers_.begin(); }
  auto end() const { return headers_.end(); }

  friend bool operator==(const HeaderMap&, const HeaderMap&) = default;

 private:
  std::vector<Header> headers_;
};

bool equals_ignoring_case(std::string_view a, std::string_view b);

// A name is a token of visible ASCII without separators (RFC 9110). A value
// holds no control byte but the horizontal tab: CR or LF in a value would let
// whoever chose it add fields or a second request.
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

}  // namespace base::http
