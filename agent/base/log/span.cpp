#include "base/log/span.hpp"

#include <algorithm>
#include <vector>

namespace base::log {

namespace {
thread_local std::vector<const Span*> t_spans;
}  // namespace

void Span::enter() { t_spans.push_back(this); }

Span::~Span() {
  // Normally the innermost; searched so that an out-of-order end cannot
  // leave a dangling entry behind.
  const auto it = std::find(t_spans.rbegin(), t_spans.rend(), this);
  if (it != t_spans.rend()) t_spans.erase(std::next(it).base());
}

namespace detail {

void append_spans(fmt::memory_buffer& out) {
  if (t_spans.empty()) return;
  for (const Span* span : t_spans) {
    out.append(span->text());
    out.push_back(':');
  }
  out.push_back(' ');
}

}  // namespace detail

}  // namespace base::log
