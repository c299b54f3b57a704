#pragma once
// Log events: a level, the target of the code that logs, a message and named
// fields.
//
//   constexpr std::string_view kLogTarget = "manager::tenancies::tenancy";
//   MG_INFO("Mg service started", field("version", v), field("uuid", id));
//   MG_WARN("Error cleaning up logs: {}", err);
//
// The target is the `kLogTarget` in scope (MG_LOG_TO names another). The
// message is an fmt format string checked at compile time against the
// arguments before the first field; fields come last. A disabled call
// evaluates none of its arguments: it costs two relaxed atomic loads and one
// comparison (see call_site.hpp).

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/log/call_site.hpp"
#include "base/log/field.hpp"
#include "base/log/level.hpp"

namespace base::log {

namespace detail {

template <class... Args>
consteval std::size_t count_format_args() {
  constexpr bool is_field[] = {kIsField<std::remove_cvref_t<Args>>..., true};
  std::size_t n = 0;
  while (!is_field[n]) ++n;
  return n;
}

template <std::size_t kFirst, class... Args>
consteval bool only_fields_from() {
  constexpr bool is_field[] = {kIsField<std::remove_cvref_t<Args>>..., true};
  for (std::size_t i = kFirst; i < sizeof...(Args); ++i) {
    if (!is_field[i]) return false;
  }
  return true;
}

template <class Tuple, class Indices>
struct FormatStringOf;
template <class Tuple, std::size_t... I>
struct FormatStringOf<Tuple, std::index_sequence<I...>> {
  using type = fmt::format_string<std::tuple_element_t<I, Tuple>...>;
};

}  // namespace detail

// The message of an event: checks the format string against the leading
// arguments only, the fields being written after the message.
template <class... Args>
class EventFormat {
 public:
  static constexpr std::size_t kFormatArgs = detail::count_format_args<Args...>();
  static_assert(detail::only_fields_from<kFormatArgs, Args...>(),
                "named fields go after every format argument");

  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval EventFormat(const S& text) : text_(text) {
    using Checked = typename detail::FormatStringOf<std::tuple<Args...>,
                                                    std::make_index_sequence<kFormatArgs>>::type;
    [[maybe_unused]] Checked check(text);
  }

  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

namespace detail {

// Writes the formatted event through the installed logging.
void write_event(const CallSite& site, Level level, const fmt::memory_buffer& body) noexcept;

template <class V>
void append_field(fmt::memory_buffer& out, const Field<V>& f) {
  out.push_back(' ');
  out.append(f.name);
  out.push_back('=');
  if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    out.append(std::string_view(f.value));
  } else {
    fmt::format_to(fmt::appender(out), "{}", f.value);
  }
}

// Formats and writes an event that the call site lets pass. Never throws: a
// failing formatter drops the event.
template <class... Args>
void log(const CallSite& site, Level level, EventFormat<std::type_identity_t<Args>...> format,
         Args&&... args) noexcept {
  try {
    constexpr std::size_t kFormatArgs = EventFormat<Args...>::kFormatArgs;
    const auto all = std::forward_as_tuple(args...);
    fmt::memory_buffer body;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      fmt::vformat_to(fmt::appender(body), fmt::string_view(format.text()),
                      fmt::make_format_args(std::get<I>(all)...));
    }(std::make_index_sequence<kFormatArgs>{});
    [&]<std::size_t... F>(std::index_sequence<F...>) {
      (append_field(body, std::get<kFormatArgs + F>(all)), ...);
    }(std::make_index_sequence<sizeof...(Args) - kFormatArgs>{});
    write_event(site, level, body);
  } catch (...) {  // NOLINT(bugprone-empty-catch)
    // Logging must never take its caller down.
  }
}

}  // namespace detail

// For libraries that report through their own logging interface (callbacks
// with a runtime target): filtered like any event, without a cached decision.
void log_message(Level level, std::string_view target, std::string_view message) noexcept;

}  // namespace base::log

// `target` must be a constant expression (a std::string_view or literal).
#define MG_LOG_TO(target, level, ...)                                                 \
  do {                                                                                \
    static constinit ::base::log::CallSite mg_log_call_site_{target};                 \
    if (const ::base::log::Level mg_log_level_ = (level);                             \
        mg_log_call_site_.may_log(mg_log_level_) &&                                   \
        mg_log_call_site_.enabled(mg_log_level_)) [[unlikely]] {                      \
      using ::base::log::field;                                                       \
      using ::base::log::quoted;                                                      \
      ::base::log::detail::log(mg_log_call_site_, mg_log_level_, __VA_ARGS__);        \
    }                                                                                 \
  } while (false)

#define MG_LOG(level, ...) MG_LOG_TO(kLogTarget, level, __VA_ARGS__)
#define MG_TRACE(...) MG_LOG(::base::log::Level::Trace, __VA_ARGS__)
#define MG_DEBUG(...) MG_LOG(::base::log::Level::Debug, __VA_ARGS__)
#define MG_INFO(...) MG_LOG(::base::log::Level::Info, __VA_ARGS__)
#define MG_WARN(...) MG_LOG(::base::log::Level::Warn, __VA_ARGS__)
#define MG_ERROR(...) MG_LOG(::base::log::Level::Error, __VA_ARGS__)
