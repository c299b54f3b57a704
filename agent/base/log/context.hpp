#pragma once
// Log contexts: the chain of named spans, with fields, that an event is in,
// written before its target ("tenancy{user=default}:connect: ").
//
// Every task carries a `Context`: it is started in one (given explicitly, or
// its spawner's), and every event the task logs, on whichever worker thread
// it runs, shows it. Blocking work that a task hands to the pool logs in the
// task's context too. `Span` (span.hpp) adds a span for a scope.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/log/field.hpp"

namespace base::log {

// "name" or "name{a=1 b=2}", the text of one span.
template <class... V>
std::string span_text(std::string_view name, const Field<V>&... fields) {
  std::string text(name);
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
    text.append(out.data(), out.size());
  }
  return text;
}

class Context {
 public:
  // No span.
  Context() = default;

  // The spans of the calling code: its task's, or outside any task its
  // thread's.
  static Context current();

  // This context with one span more, innermost.
  template <class... V>
  Context with(std::string_view name, const Field<V>&... fields) const {
    return joined(span_text(name, fields...));
  }

  bool empty() const { return text_ == nullptr; }
  // Each span followed by ':' ("tenancy{user=a}:connect:"); empty without spans.
  std::string_view text() const { return text_ ? std::string_view(*text_) : std::string_view(); }

  friend bool operator==(const Context& a, const Context& b) { return a.text() == b.text(); }

 private:
  Context joined(std::string_view span) const;

  std::shared_ptr<const std::string> text_;
};

namespace detail {

// The log state of one task: the context it was started in and the spans it
// entered since, innermost last. Only the task touches it (its handlers never
// run at the same time), so it needs no lock.
struct TaskLog : std::enable_shared_from_this<TaskLog> {
  explicit TaskLog(Context context) : context(std::move(context)) {}
  Context context;
  std::vector<std::shared_ptr<const std::string>> spans;
};

// Makes `task` the calling thread's current task log while it lives, and
// restores the previous one (handlers of one task may run inline inside
// another's).
class TaskLogScope {
 public:
  explicit TaskLogScope(TaskLog* task) noexcept;
  ~TaskLogScope();
  TaskLogScope(const TaskLogScope&) = delete;
  TaskLogScope& operator=(const TaskLogScope&) = delete;

 private:
  TaskLog* previous_;
};

// Appends "outer:inner: " for the calling code's spans, nothing when none.
void append_spans(fmt::memory_buffer& out);

}  // namespace detail

}  // namespace base::log
