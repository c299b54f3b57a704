// Reading "agent.toml" into `RuntimeConfig`: all values or none.

#include <fmt/format.h>

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <sstream>
#include <system_error>

#include "base/codec/escape.hpp"
#include "base/log/log.hpp"
#include "manager/src/config/runtime_config.hpp"

namespace manager {
namespace {

// A path or a found text as log lines and error texts show it.
std::string diagnostic_quoted(std::string_view text) {
  return base::codec::quoted(text, base::codec::Quoting::Diagnostic);
}

// The load tests compare whole log lines that carry this text as their target, so a change here
// has to be made there too.
constexpr std::string_view kLogTarget = "manager::runtime_config";

using data_model::LogLevel;

// A conversion failure (its message, before the key and file are appended).
using Converted = base::Result<void>;

// Works on bytes and ignores the locale, so the words of a config file match alike on every
// machine; bytes outside A to Z, UTF-8 sequences among them, pass through unchanged.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Floats as text without exponent, shortest form that reads back ("3", "2.5").
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation can be long: the largest double has 309 digits before the point and the
  // smallest ones need well over 300 after it. 400 characters hold both, with a sign.
  std::array<char, 400> buffer{};
  const auto [end, ec] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (ec != std::errc{}) return fmt::format("{}", value);
  return std::string(buffer.data(), end);
}

// For the TOML date and time types, whose stream operator writes the TOML spelling, such as
// 1979-05-27.
template <class T>
std::string streamed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// A scalar taken as text: strings as they are, other scalars in their TOML
// spelling. Arrays and tables have no text.
std::optional<std::string> scalar_text(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return std::string(node.as_string()->get());
    case toml::node_type::boolean: return node.as_boolean()->get() ? "true" : "false";
    case toml::node_type::integer: return std::to_string(node.as_integer()->get());
    case toml::node_type::floating_point: return float_text(node.as_floating_point()->get());
    case toml::node_type::date: return streamed(node.as_date()->get());
    case toml::node_type::time: return streamed(node.as_time()->get());
    case toml::node_type::date_time: return streamed(node.as_date_time()->get());
    default: return std::nullopt;
  }
}

// Names the type without the value, for errors about keys whose value must not be shown at all.
std::string_view kind(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "floating point";
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    default: return "string";  // dates and times read as text
  }
}

// How an error names the value it found. Arrays and tables are not shown, so
// a misplaced secret does not end up in the log.
std::string found(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string " + diagnostic_quoted(node.as_string()->get());
    case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", node.as_floating_point()->get());
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    // Only dates and times get here, and scalar_text has a text for each of them, so the
    // dereference holds.
    default: return "string " + diagnostic_quoted(*scalar_text(node));
  }
}

// Used when the TOML type cannot serve the key at all; invalid_value is for a fitting type with an
// unusable content. Both show scalar values in full, so a key that holds a secret must not pass
// its own scalar here.
std::unexpected<base::Error> invalid_type(const toml::node& node, std::string_view expected) {
  return base::fail(fmt::format("invalid type: {}, expected {}", found(node), expected));
}
std::unexpected<base::Error> invalid_value(const toml::node& node, std::string_view expected) {
  return base::fail(fmt::format("invalid value: {}, expected {}", found(node), expected));
}

// The convert overloads are chosen by the type of the config member, so a member of a new type
// needs an overload of its own. They write to `out` only on success. This one takes any scalar:
// `api = 30` gives "30" and `api = 3.0` gives "3".
Converted convert(const toml::node& node, std::string& out) {
  auto text = scalar_text(node);
  if (!text) return invalid_type(node, "a string");
  out = std::move(*text);
  return {};
}

// Numbers count as true unless they are zero, so 7 is true. Strings are held to a fixed list of
// words in any letter case: 'Off' is false, while '7', 'maybe' and the empty string are refused.
Converted convert(const toml::node& node, bool& out) {
  switch (node.type()) {
    case toml::node_type::boolean: out = node.as_boolean()->get(); return {};
    case toml::node_type::integer: out = node.as_integer()->get() != 0; return {};
    case toml::node_type::floating_point: out = node.as_floating_point()->get() != 0.0; return {};
    case toml::node_type::string: {
      const std::string word = lower_ascii(node.as_string()->get());
      if (word == "true" || word == "yes" || word == "on" || word == "1") {
        out = true;
        return {};
      }
      if (word == "false" || word == "no" || word == "off" || word == "0") {
        out = false;
        return {};
      }
      return invalid_value(node, "a boolean");
    }
    default: return invalid_type(node, "a boolean");
  }
}

Converted convert(const toml::node& node, std::uint64_t& out) {
  constexpr std::string_view kExpected = "a non-negative integer";
  switch (node.type()) {
    case toml::node_type::integer: {
      const std::int64_t value = node.as_integer()->get();
      // TOML integers are signed 64-bit. A negative one is refused here, because the cast would
      // wrap -1 to 18446744073709551615.
      if (value < 0) return invalid_value(node, kExpected);
      out = static_cast<std::uint64_t>(value);
      return {};
    }
    case toml::node_type::floating_point: {
      // Halves round away from zero, so 2.5 becomes 3. The range check comes after the rounding,
      // on the value that is really cast.
      const double value = std::round(node.as_floating_point()->get());
      // Saturating would turn nan, inf and huge values into made-up numbers.
      constexpr double kLimit = 18446744073709551616.0;  // 2^64
      if (std::isnan(value) || value >= kLimit) return invalid_value(node, kExpected);
      // A negative float gives 0 where a negative integer is refused: -3.7 rounds to -4 and ends
      // as 0. Casting a negative double to an unsigned type would be undefined.
      out = value <= 0 ? 0 : static_cast<std::uint64_t>(value);
      return {};
    }
    case toml::node_type::boolean: out = node.as_boolean()->get() ? 1 : 0; return {};
    case toml::node_type::string: {
      const std::string_view text = node.as_string()->get();
      const std::string word = lower_ascii(text);
      // "1" and "0" are missing from these lists because the digits branch below reads them as
      // numbers.
      if (word == "true" || word == "yes" || word == "on") {
        out = 1;
        return {};
      }
      if (word == "false" || word == "no" || word == "off") {
        out = 0;
        return {};
      }
      // Signs, spaces, exponents and the empty string stop here, so '+5', '-5' and '1e3' are
      // refused.
      const bool digits = !text.empty() && std::ranges::all_of(text, [](char c) {
        return c >= '0' && c <= '9';
      });
      std::uint64_t value = 0;
      if (digits) {
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // Digits alone may still be too many: 18446744073709551615 is the largest that fits, and
        // one more makes from_chars report out of range and falls through to the refusal.
        if (ec == std::errc{} && end == text.data() + text.size()) {
          out = value;
          return {};
        }
      }
      return invalid_value(node, kExpected);
    }
    default: return invalid_type(node, kExpected);
  }
}

// `mtu`: a number that does not fit 32 bits is refused rather than cut down to
// an unrelated MTU.
Converted convert(const toml::node& node, std::optional<std::uint32_t>& out) {
  std::uint64_t value = 0;
  // Going through the 64-bit conversion accepts the same spellings, so `mtu = '1280'` works, and
  // -1 is already refused there. 4294967296 passes it and fails the check below.
  if (auto converted = convert(node, value); !converted) return converted;
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    return invalid_value(node, "an unsigned 32-bit integer");
  }
  out = static_cast<std::uint32_t>(value);
  return {};
}

Converted convert(const toml::node& node, std::optional<LoginAs>& out) {
  constexpr std::string_view kExpected = "a tuple of size 3";
  const toml::array* array = node.as_array();
  if (!array) {
    // Only the kind of value: it may well be the password.
    return base::fail(fmt::format("invalid type: {}, expected {}", kind(node), kExpected));
  }
  if (array->size() < 3) {
    return base::fail(fmt::format("invalid length {}, expected {}", array->size(), kExpected));
  }
  // Elements after the third are ignored.
  std::array<std::string, 3> texts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Scalars convert to text without fail, so only a nested array or table can be refused here,
    // and its error says just "sequence" or "map". No element's text reaches the message.
    if (auto converted = convert(*array->get(i), texts[i]); !converted) return converted;
  }
  // The order in the file is the order of the members: the third text is the one-time code. A
  // number is taken as its digits.
  out = LoginAs{std::move(texts[0]), std::move(texts[1]), std::move(texts[2])};
  return {};
}

// Address and prefix length, both required; the prefix length in plain
// decimal digits. The address is kept as written, host bits included: the
// tunnel clears them where it routes.
std::optional<IpNetwork> parse_network(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string address_text(text.substr(0, slash));
  const std::string_view prefix_text = text.substr(slash + 1);
  // At most three digits keep the number at 999 or less, so the from_chars below cannot overflow
  // and its result needs no check. A second slash fails the digit test.
  if (prefix_text.empty() || prefix_text.size() > 3 ||
      !std::ranges::all_of(prefix_text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned prefix = 0;
  std::from_chars(prefix_text.data(), prefix_text.data() + prefix_text.size(), prefix);

  boost::system::error_code ec;
  // A colon decides for IPv6, so an IPv6 address with a dotted IPv4 tail also takes the second
  // way.
  if (address_text.find(':') == std::string::npos) {
    const auto address = boost::asio::ip::make_address_v4(address_text, ec);
    // The prefix is checked before the network is built, as the Asio constructors throw on a
    // length out of range.
    if (ec || prefix > 32) return std::nullopt;
    return boost::asio::ip::network_v4(address, static_cast<unsigned short>(prefix));
  }
  // make_address_v6 would accept a scope id such as fe80::%eth0, so it has to be refused
  // beforehand.
  if (address_text.find('%') != std::string::npos) return std::nullopt;  // no scope ids
  const auto address = boost::asio::ip::make_address_v6(address_text, ec);
  if (ec || prefix > 128) return std::nullopt;
  return boost::asio::ip::network_v6(address, static_cast<unsigned short>(prefix));
}

// One bad element refuses the whole list; the networks gather in a local vector, which reaches
// `out` only when complete. An empty array sets the member to an empty list, which is not the same
// as leaving the key out.
Converted convert(const toml::node& node, std::optional<std::vector<IpNetwork>>& out) {
  const toml::array* array = node.as_array();
  if (!array) return invalid_type(node, "a sequence");
  std::vector<IpNetwork> networks;
  networks.reserve(array->size());
  for (const toml::node& element : *array) {
    const auto* text = element.as_string();
    // Stricter than the list of texts below: an element must be a TOML string, so `[8]` is refused
    // instead of being read as "8".
    if (!text) return invalid_type(element, "a string");
    auto network = parse_network(text->get());
    if (!network) return base::fail("invalid IP address syntax");
    networks.push_back(*network);
  }
  out = std::move(networks);
  return {};
}

Converted convert(const toml::node& node, std::optional<std::vector<std::string>>& out) {
  const toml::array* array = node.as_array();
  if (!array) return invalid_type(node, "a sequence");
  // Sized in advance so that each element converts in place through the string overload; `[1,
  // true]` becomes "1" and "true", and a nested array refuses the list.
  std::vector<std::string> texts(array->size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (auto converted = convert(*array->get(i), texts[i]); !converted) return converted;
  }
  out = std::move(texts);
  return {};
}

// Compares with the enumerator names that Boost.Describe knows, case included: "Debug" matches,
// "debug" does not. The loop cannot stop early, but names are unique, so at most one assigns.
std::optional<LogLevel> log_level_named(std::string_view name) {
  std::optional<LogLevel> level;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<LogLevel>>([&](auto e) {
    if (name == e.name) level = e.value;
  });
  return level;
}

Converted convert(const toml::node& node, LogLevel& out) {
  // Written by hand while the lookup uses the described enumerators, so a new level has to be
  // added here for the errors to name it.
  constexpr std::string_view kVariants = "`Info`, `Debug`, `Any`";
  if (const auto* text = node.as_string()) {
    if (auto level = log_level_named(text->get())) {
      out = *level;
      return {};
    }
    return base::fail(fmt::format("unknown variant `{}`, expected one of {}", text->get(), kVariants));
  }
  // The table form names the variant by its single key.
  if (const auto* table = node.as_table(); table && table->size() == 1) {
    const std::string_view name = table->cbegin()->first.str();
    if (auto level = log_level_named(name)) {
      out = *level;
      return {};
    }
    return base::fail(fmt::format("unknown variant `{}`, expected one of {}", name, kVariants));
  }
  return invalid_type(node, fmt::format("one of {}", kVariants));
}

// No scalar is turned into text here, so `log_dir = 5` is refused although `api = 5` is accepted.
Converted convert(const toml::node& node, std::optional<std::filesystem::path>& out) {
  const auto* text = node.as_string();
  if (!text) return invalid_type(node, "a path string");
  out = std::filesystem::path(text->get());
  return {};
}

RuntimeConfigError unreadable(std::string detail) {
  return RuntimeConfigError{RuntimeConfigError::Kind::Unreadable, std::move(detail)};
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

// The two prefixes differ only in the full stop before the colon: it marks a value that did not
// convert, its absence a file that could not be read or parsed. Tests match both forms exactly.
std::string RuntimeConfigError::log_text() const {
  return (kind == Kind::Unreadable ? "Unable to parse runtime config: "
                                   : "Unable to parse runtime config.: ") +
         detail;
}

base::Result<RuntimeConfig, RuntimeConfigError> parse_runtime_config(std::string_view toml_text,
                                                                     std::string_view origin) {
  toml::table table;
  try {
    table = toml::parse(toml_text, origin);
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    return std::unexpected(unreadable(fmt::format("{} (line {}, column {}) in {}", e.description(),
                                                  begin.line, begin.column, origin)));
  } catch (const std::exception& e) {
    return std::unexpected(unreadable(fmt::format("{} in {}", e.what(), origin)));
  }

  // Starting from the defaults means that a key absent from the file keeps its default.
  RuntimeConfig config = default_runtime_config();
  std::optional<RuntimeConfigError> error;
  // Walks the described public members, not the file, so keys without a member go unnoticed. With
  // several bad values, the error names the member that comes first in the description, whatever
  // the order in the file.
  boost::mp11::mp_for_each<
      boost::describe::describe_members<RuntimeConfig, boost::describe::mod_public>>([&](auto d) {
    // mp_for_each cannot be left early; once an error is set, the remaining members are skipped
    // and the first error stays.
    if (error) return;
    // The member name is the key, looked up with its exact letter case at the top level only.
    // Renaming a member therefore renames its key.
    const toml::node* node = table.get(d.name);
    if (!node) return;
    if (auto converted = convert(*node, config.*d.pointer); !converted) {
      error = RuntimeConfigError{
          RuntimeConfigError::Kind::InvalidValue,
          fmt::format("{} for key `{}` in {}", converted.error().message(), d.name, origin)};
    }
  });
  // Members converted before the error are dropped along with `config`, which keeps the promise of
  // all values or none.
  if (error) return std::unexpected(std::move(*error));
  return config;
}

base::Result<RuntimeConfig, RuntimeConfigError> read_runtime_config(
    const std::filesystem::path& path) {
  const std::string name = path.string();
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(name.c_str(), "rb"));
  if (!file) {
    // Saved at once, since the formatting and allocation that follow may change errno.
    const int error = errno;
    if (error == ENOENT) {
      return std::unexpected(unreadable(
          fmt::format("configuration file {} not found", diagnostic_quoted(name))));
    }
    return std::unexpected(
        unreadable(fmt::format("unable to read configuration file {}: {}",
                               diagnostic_quoted(name),
                               std::generic_category().message(error))));
  }
  std::string text;
  std::array<char, 8192> buffer{};
  while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get())) {
    text.append(buffer.data(), n);
  }
  // fread returns 0 at the end of the file and on failure alike, so only ferror tells them apart.
  // Without this check a broken read would pass as a shorter file. On POSIX systems a directory
  // may open and fail only here.
  if (std::ferror(file.get())) {
    const int error = errno;
    return std::unexpected(
        unreadable(fmt::format("unable to read configuration file {}: {}",
                               diagnostic_quoted(name),
                               std::generic_category().message(error))));
  }
  return parse_runtime_config(text, name);
}

// Failures end here as a log line, and the caller sees just an empty result, the same for a
// missing file as for a bad value. read_runtime_config is the one to call where the reason
// matters.
std::optional<RuntimeConfig> load_runtime_config(const std::filesystem::path& path) {
  MG_DEBUG("looking in {}", diagnostic_quoted(path.string()));
  auto config = read_runtime_config(path);
  if (!config) {
    MG_INFO("{}", config.error().log_text());
    return std::nullopt;
  }
  // The warning does not affect the result: a config with exposed credentials is still returned.
  if (const auto warning = credentials_exposure_warning(path, *config)) MG_WARN("{}", *warning);
  return std::move(*config);
}

std::optional<std::string> credentials_exposure_warning(const std::filesystem::path& path,
                                                        const RuntimeConfig& config) {
  if (!config.login_as) return std::nullopt;
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // No status, no warning, as for a missing file. The check must come before the permission test,
  // because unknown permissions have all the read bits set.
  if (ec) return std::nullopt;
  using std::filesystem::perms;
  // One of the two read bits is enough for the warning.
  if ((status.permissions() & (perms::group_read | perms::others_read)) == perms::none) {
    return std::nullopt;
  }
  return fmt::format(
      "Runtime config {} holds login_as credentials and is readable by other accounts",
      diagnostic_quoted(path.string()));
}

}  // namespace manager
