#pragma once
// The identifier of a tenancy: the Windows user's SID text, or "default".
// It keys the tenancy in the collection and its rows in the database. Log
// lines carry it as the field `tenancy` (the text); its diagnostic form is
// TenantId("S-1-5-...").

#include <string>
#include <string_view>
#include <utility>

#include "base/codec/diagnostic.hpp"

namespace manager::tenancies {

class TenantId {
 public:
  TenantId() = default;
  explicit TenantId(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  operator std::string_view() const { return text_; }  // NOLINT: the display form is the text

  friend bool operator==(const TenantId&, const TenantId&) = default;
  friend void diagnostic_form(base::codec::DiagnosticWriter& writer, const TenantId& id) {
    writer.tuple("TenantId").item(id.text_).finish();
  }

 private:
  std::string text_;
};

}  // namespace manager::tenancies
