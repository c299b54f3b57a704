#pragma once
// Spans: a named context, with fields, for a scope ("tenancy{user=default}:connect: ").
//
// A `Span` adds one span to the code that makes it: inside a task, to that
// task (it may be held across a co_await; the task takes it along to
// whichever thread it resumes on); outside any task, to the calling thread.
// A span made outside a task must end on the thread that made it: ending it
// elsewhere is a programming error and aborts the process.

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/log/context.hpp"

namespace base::log {

class Span {
 public:
  template <class... V>
  explicit Span(std::string_view name, const Field<V>&... fields)
      : text_(std::make_shared<const std::string>(span_text(name, fields...))) {
    enter();
  }
  ~Span();

  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  // The name and, when there are fields, "{name=value ...}".
  const std::string& text() const { return *text_; }

 private:
  void enter();

  std::shared_ptr<const std::string> text_;
  // The task that holds the span; none for a thread's span.
  std::shared_ptr<detail::TaskLog> task_;
  std::thread::id thread_;
};

}  // namespace base::log
