#include "base/log/context.hpp"
#include "base/log/span.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace base::log {

namespace {

using SpanList = std::vector<std::shared_ptr<const std::string>>;

thread_local detail::TaskLog* t_task = nullptr;
// The spans of code that runs outside any task.
thread_local SpanList t_spans;

// Normally the innermost; searched so that an out-of-order end (two branches
// of one task interleaving) cannot leave an entry behind.
void remove(SpanList& spans, const std::shared_ptr<const std::string>& text) {
  const auto it = std::find(spans.rbegin(), spans.rend(), text);
  if (it != spans.rend()) spans.erase(std::next(it).base());
}

void append(std::string& out, const SpanList& spans) {
  for (const auto& span : spans) {
    out += *span;
    out += ':';
  }
}

}  // namespace

Context Context::current() {
  if (t_task != nullptr) {
    if (t_task->spans.empty()) return t_task->context;
    std::string text(t_task->context.text());
    append(text, t_task->spans);
    Context out;
    out.text_ = std::make_shared<const std::string>(std::move(text));
    return out;
  }
  if (t_spans.empty()) return Context();
  std::string text;
  append(text, t_spans);
  Context out;
  out.text_ = std::make_shared<const std::string>(std::move(text));
  return out;
}

Context Context::joined(std::string_view span) const {
  std::string text(this->text());
  text.append(span);
  text += ':';
  Context out;
  out.text_ = std::make_shared<const std::string>(std::move(text));
  return out;
}

namespace detail {

TaskLogScope::TaskLogScope(TaskLog* task) noexcept : previous_(t_task) { t_task = task; }

TaskLogScope::~TaskLogScope() { t_task = previous_; }

void append_spans(fmt::memory_buffer& out) {
  const std::size_t start = out.size();
  const SpanList* spans = &t_spans;
  if (t_task != nullptr) {
    out.append(t_task->context.text());
    spans = &t_task->spans;
  }
  for (const auto& span : *spans) {
    out.append(*span);
    out.push_back(':');
  }
  if (out.size() != start) out.push_back(' ');
}

}  // namespace detail

void Span::enter() {
  if (t_task != nullptr) {
    task_ = t_task->shared_from_this();
    task_->spans.push_back(text_);
  } else {
    thread_ = std::this_thread::get_id();
    t_spans.push_back(text_);
  }
}

Span::~Span() {
  if (task_) {
    remove(task_->spans, text_);
    return;
  }
  if (thread_ != std::this_thread::get_id()) {
    // The thread that holds the span may be logging right now: touching its
    // list from here would race, and leaving the span in it would label that
    // thread's events with it for good.
    std::fprintf(stderr, "log span \"%s\" made outside a task ended on another thread\n", text_->c_str());
    std::abort();
  }
  remove(t_spans, text_);
}

}  // namespace base::log
