/*
 * Reads and writes the "type" and "data" members of a channel message. The position of a kind in
 * MgPayload ties everything together: a tag is matched to that index, and the index selects the
 * type to build. The layout of each kind is worked out at compile time from its tag and members,
 * and both directions branch on it. Reading goes from read_members through read_tag and read_kind
 * to read_content; writing goes through serialize_mg_message, which turns away MetaConnect before
 * write_members is reached.
 */
#include "manager/src/data_model/mg_message.hpp"

#include <utility>

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include "base/codec/type_name.hpp"
#include "base/json/json.hpp"

namespace manager::data_model {

namespace {

using base::json::Member;
using base::json::ReadContext;
using base::json::refuse;
using base::json::Status;
using base::json::Value;

constexpr std::string_view kTypeKey = "type";
constexpr std::string_view kDataKey = "data";
constexpr std::size_t kKinds = std::variant_size_v<MgPayload>;

// How a kind's content travels in "data".
enum class Layout {
  Unit,      // no content: no "data" (read: missing or null)
  Empty,     // the empty value: null (read: null or {})
  Record,    // User: the MgUser record
  Struct,    // named fields: an object of them
  Internal,  // MetaConnect: never on the wire
};

// The order of the tests matters. MetaConnect has no members and would pass for Unit if its empty
// tag were not tested first; User and the kinds with a monostate `content` have a described member
// and would pass for Struct. So Hello gives Unit, UpgradeRequest gives Empty and Demote gives
// Struct.
template <class K>
constexpr Layout layout_of() {
  if constexpr (K::kTag.empty()) {
    return Layout::Internal;
  } else if constexpr (std::is_same_v<K, mg_payload::User>) {
    return Layout::Record;
  } else if constexpr (requires { requires std::is_same_v<decltype(K::content), std::monostate>; }) {
    return Layout::Empty;
  } else if constexpr (boost::mp11::mp_empty<
                           boost::describe::describe_members<K, boost::describe::mod_public>>::value) {
    return Layout::Unit;
  } else {
    return Layout::Struct;
  }
}

template <std::size_t... I>
constexpr std::array<std::string_view, kKinds> all_tags(std::index_sequence<I...>) {
  return {std::variant_alternative_t<I, MgPayload>::kTag...};
}
constexpr auto kAllTags = all_tags(std::make_index_sequence<kKinds>());

// The tags in kind order, MetaConnect's missing one left out.
constexpr std::size_t kTagged = [] {
  std::size_t n = 0;
  for (std::string_view tag : kAllTags) n += tag.empty() ? 0 : 1;
  return n;
}();
constexpr auto kWireTags = [] {
  std::array<std::string_view, kTagged> tags{};
  std::size_t n = 0;
  for (std::string_view tag : kAllTags) {
    if (!tag.empty()) tags[n++] = tag;
  }
  return tags;
}();
// Twenty kinds less MetaConnect. Adding or removing a tagged kind stops the build until this
// number is changed too.
static_assert(kTagged == 19);

// Returns the index in MgPayload, not the one in kWireTags: "upgrade.request" gives 19, though it
// is entry 18 of kWireTags, where MetaConnect is left out.
base::Result<std::size_t, base::json::Error> match_tag(Value text, ReadContext context) {
  const std::string_view tag = text.as_string();
  for (std::size_t i = 0; i < kKinds; ++i) {
    // Without the empty test, an empty "type" text would select MetaConnect.
    if (!kAllTags[i].empty() && kAllTags[i] == tag) return i;
  }
  return std::unexpected(base::json::unknown_variant(text, kWireTags, context));
}

// The tag is a string, or an object whose single key is the tag and whose
// value is null or {}.
base::Result<std::size_t, base::json::Error> read_tag(Value value, ReadContext context) {
  if (value.is_string()) return match_tag(value, context);
  if (!value.is_object()) return std::unexpected(base::json::invalid_type(value, "string or map", context));
  if (value.size() != 1) return std::unexpected(base::json::invalid_value(value, "map with a single key", context));
  const Member member = *value.members().begin();
  // The key is matched before its value is looked at, so an unknown tag is reported ahead of bad
  // content. `{"hello":{}}` and `{"hello":null}` mean the same as `"hello"`.
  auto index = match_tag(member.key(), context);
  if (!index) return index;
  const Value content = member.value();
  if (content.is_null() || (content.is_object() && content.size() == 0)) return index;
  return std::unexpected(base::json::invalid_type(content, "unit", context));
}

template <class K>
std::string variant_expectation(std::string_view what) {
  return std::string(what) + " MgPayload::" + std::string(base::codec::type_name<K>());
}

// An empty `data` optional means the member is missing, which differs from a JSON null. Unit kinds
// take both; for the others a missing member is an error of the enclosing `object`, while null
// goes on to the check for the kind.
template <class K>
Status read_content(std::optional<Value> data, K& out, ReadContext context, Value object) {
  constexpr Layout layout = layout_of<K>();
  if constexpr (layout == Layout::Unit) {
    if (!data || data->is_null()) return {};
    return refuse(base::json::invalid_type(*data, variant_expectation<K>("unit variant"), context));
  } else {
    if (!data) return refuse(base::json::missing_field(kDataKey, object, context));
    if constexpr (layout == Layout::Empty) {
      return base::json::Codec<std::monostate>::read(*data, out.content, context);
    } else if constexpr (layout == Layout::Record) {
      return base::json::Codec<MgUser>::read(*data, out.user, context);
    } else {
      static_assert(layout == Layout::Struct);
      // The array form of a record is not taken for a message's content.
      if (!data->is_object()) {
        return refuse(base::json::invalid_type(*data, variant_expectation<K>("struct variant"), context));
      }
      // `*data` is passed as the enclosing object, so that a field missing from the content is
      // reported against it and not against the whole message.
      return base::json::Codec<K>::read_members(data->members(), out, context, *data);
    }
  }
}

Status read_kind(std::size_t index, std::optional<Value> data, MgPayload& out, ReadContext context, Value object) {
  // Turns the runtime index into the constant I; the index must be below kKinds, which match_tag
  // ensures. The body is compiled for every kind, so MetaConnect needs its own branch:
  // read_content's static_assert would reject it.
  return boost::mp11::mp_with_index<kKinds>(index, [&](auto I) -> Status {
    using K = std::variant_alternative_t<I, MgPayload>;
    if constexpr (layout_of<K>() == Layout::Internal) {
      // No tag names it, so no message reaches here.
      return refuse(base::json::Error(base::json::ErrorCode::Custom, "MgPayload::MetaConnect cannot be read"));
    } else {
      // The content is read into a local first, so `out` keeps its old value when the content is
      // refused.
      K kind{};
      if (auto status = read_content(data, kind, context, object); !status) return status;
      out.template emplace<I>(std::move(kind));
      return {};
    }
  });
}

}  // namespace

Status MgPayloadJson::read_members(std::span<const Member> members, MgPayload& out, ReadContext context,
                                   Value object) {
  // Only "type" and "data" take part, in the order they stand; their order
  // decides which fault is seen first.
  auto it = members.begin();
  // Each call moves past the member it returns, so successive calls give the first part, the
  // second and any surplus one. Other keys, such as "payload_id", are passed over.
  auto next_part = [&]() -> std::optional<Member> {
    for (; it != members.end(); ++it) {
      const std::string_view key = it->key().as_string();
      if (key == kTypeKey || key == kDataKey) return *it++;
    }
    return std::nullopt;
  };
  auto is_type = [](const Member& member) { return member.key().as_string() == kTypeKey; };

  const std::optional<Member> first = next_part();
  if (!first) return refuse(base::json::missing_field(kTypeKey, object, context));
  Status status;
  if (is_type(*first)) {
    auto index = read_tag(first->value(), context);
    if (!index) return refuse(std::move(index.error()));
    const std::optional<Member> second = next_part();
    if (!second) {
      // Without "data" only the Unit kinds succeed; read_content refuses the rest with the missing
      // field.
      status = read_kind(*index, std::nullopt, out, context, object);
    } else if (is_type(*second)) {
      return refuse(base::json::duplicate_field(second->key(), context));
    } else {
      status = read_kind(*index, second->value(), out, context, object);
    }
  } else {
    // "data" came first and cannot be read until the kind is known, so its value is held. In
    // `{"data":{"user_id":"u"},"type":"demote"}` the tag is read second and the held object is
    // then read as Demote.
    const Value held = first->value();
    const std::optional<Member> second = next_part();
    if (!second) return refuse(base::json::missing_field(kTypeKey, object, context));
    // A second "data" is refused here even if a "type" follows it.
    if (!is_type(*second)) return refuse(base::json::duplicate_field(second->key(), context));
    auto index = read_tag(second->value(), context);
    if (!index) return refuse(std::move(index.error()));
    status = read_kind(*index, held, out, context, object);
  }
  if (!status) return status;
  // Checked after the content, so a fault in the content is reported ahead of a third part. By now
  // `out` already holds the new payload, so it counts only when the status is good.
  if (const std::optional<Member> extra = next_part()) {
    return refuse(base::json::duplicate_field(extra->key(), context));
  }
  return {};
}

void MgPayloadJson::write_members(const MgPayload& payload, base::json::Writer& writer) {
  std::visit(
      [&](const auto& kind) {
        using K = std::remove_cvref_t<decltype(kind)>;
        constexpr Layout layout = layout_of<K>();
        // Unit kinds get the "type" key alone. Demote with user id "u" becomes
        // `"type":"demote","data":{"user_id":"u"}`.
        if constexpr (layout != Layout::Internal) {
          writer.key(kTypeKey);
          writer.string(K::kTag);
          if constexpr (layout == Layout::Empty) {
            writer.key(kDataKey);
            writer.null();
          } else if constexpr (layout == Layout::Record) {
            writer.key(kDataKey);
            base::json::Codec<MgUser>::write(kind.user, writer);
          } else if constexpr (layout == Layout::Struct) {
            writer.key(kDataKey);
            base::json::Codec<K>::write(kind, writer);
          }
        }
      },
      payload);
}

Status MgPayloadJson::read(Value value, MgPayload& out, ReadContext context) {
  if (!value.is_object()) return refuse(base::json::invalid_type(value, "a map", context));
  // read_members takes a span, so the members are first gathered into contiguous storage.
  std::vector<Member> members;
  members.reserve(value.size());
  for (Member member : value.members()) members.push_back(member);
  return read_members(members, out, context, value);
}

base::Result<std::string, base::json::Error> serialize_mg_message(const MgMessage& message) {
  // Must come before to_text: write_members returns no status, and for MetaConnect would leave a
  // message without "type".
  if (std::holds_alternative<mg_payload::MetaConnect>(message.payload)) {
    return std::unexpected(base::json::Error(base::json::ErrorCode::Custom,
                                             "the enum variant MgPayload::MetaConnect cannot be serialized"));
  }
  return base::json::to_text(message);
}

base::Result<MgMessage, base::json::Error> deserialize_mg_message(std::string_view text) {
  return base::json::from_text<MgMessage>(text);
}

std::string new_payload_id(base::codec::RandomSource& random) { return base::codec::random_key(7, random); }

}  // namespace manager::data_model
