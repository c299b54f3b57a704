#pragma once
// Spans: named contexts, with fields, that every event logged inside them on
// the same thread shows before its target ("tenancy{user=default}:connect: ").
//
// A span is entered when constructed and left when destroyed, on the thread
// that made it. Do not keep one across a co_await: the coroutine may resume
// on another thread, and the span would then label that thread's events.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/log/field.hpp"

namespace base::log {

class Span {
 public:
  template <class... V>
  explicit Span(std::string_view name, const Field<V>&... fields) : text_(name) {
    if constexpr (sizeof...(V) > 0) {
      fmt::memory_buffer out;
      out.push_back('{');
      bool first = true;
      auto append = [&](const auto& f) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(f.name);
        out.push_back('=');
        fmt::format_to(fmt::appender(out), "{}", f.value);
      };
      (append(fields), ...);
      out.push_back('}');
      text_.append(out.data(), out.size());
    }
    enter();
  }
  ~Span();

  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  // The name and, when there are fields, "{name=value ...}".
  const std::string& text() const { return text_; }

 private:
  void enter();

  std::string text_;
};

namespace detail {
// Appends "outer:inner: " for the calling thread's spans, nothing when none.
void append_spans(fmt::memory_buffer& out);
}  // namespace detail

}  // namespace base::log
