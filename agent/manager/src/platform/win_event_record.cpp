/*
 * Parses the XML text of a Windows event into a `WinEventRecord` and looks up named data items in
 * the result. pugixml builds the tree, but references and line ends are decoded here, so malformed
 * ones become errors. One reader per element works downwards from the record to its system part
 * and data items, and all of them share `read_fields`, which handles attributes before child
 * elements. The first error ends the parse and travels up unchanged as a text. Unknown elements
 * and attributes are passed over, while known ones given twice are refused.
 */
#include "manager/src/platform/win_event_record.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <pugixml.hpp>

#include "base/codec/hex.hpp"
#include "base/codec/utf.hpp"

namespace manager::platform {
namespace {

using Error = WinEventXmlError;
template <class T>
using Res = base::Result<T, Error>;

std::unexpected<Error> fail(std::string text) { return std::unexpected(Error{std::move(text)}); }

std::unexpected<Error> missing(std::string_view field) {
  return fail("custom: missing field `" + std::string(field) + "`");
}
std::unexpected<Error> duplicate(std::string_view field) {
  return fail("custom: duplicate field `" + std::string(field) + "`");
}
std::unexpected<Error> not_an_attribute(std::string_view field) {
  return fail("custom: invalid type: attribute `" + std::string(field) + "`, expected an element");
}
std::unexpected<Error> syntax(std::string_view what, std::ptrdiff_t offset) {
  return fail("Syntax: " + std::string(what) + " at offset " + std::to_string(offset));
}

// Decimal digits with an optional "+", at most 2^32-1; the wording is that
// of the integer reader whose texts the logs already carry.
base::Result<std::uint32_t, const char*> read_u32(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  if (text.front() == '+') {
    text.remove_prefix(1);
    // A lone "+" counts as a bad digit, not as empty text; "+7" reads as 7.
    if (text.empty()) return std::unexpected("invalid digit found in string");
  }
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so `value` is below 2^32 before it is multiplied and 64 bits hold
    // the product. The first problem from the left decides the message: "9999999999x" is too
    // large, as the letter is never reached.
    if (value > 0xFFFF'FFFFu) return std::unexpected("number too large to fit in target type");
  }
  return static_cast<std::uint32_t>(value);
}

// Drops a namespace prefix, so "e:Data" and "Data" are the same field. Which namespace the prefix
// stands for is not looked at.
std::string_view local_name(std::string_view name) {
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_xml_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_xml_space(s.back())) s.remove_suffix(1);
  return s;
}

// The characters XML 1.0 permits. Zero, most control characters, surrogates, 0xFFFE and 0xFFFF are
// left out, so "&#0;" is refused even though it is a well-formed number.
bool is_xml_char(std::uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

// The parser runs without its own reference decoding, which would leave
// undeclared entities in the text as they stand; here only the predefined
// entities and character references are accepted, and line ends are
// normalised as XML requires. Attribute values also turn white space into
// blanks. `offset` is where `raw` starts in the document.
Res<std::string> decode(std::string_view raw, std::ptrdiff_t offset, bool attribute) {
  std::string out;
  // Enough for the whole result, since no reference is shorter than the UTF-8 it stands for.
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\r') {
      // CR LF is one line end, so the LF is skipped and a single character comes out.
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      out += attribute ? ' ' : '\n';
    } else if (attribute && (c == '\n' || c == '\t')) {
      out += ' ';
    } else if (c != '&') {
      out += c;
    } else {
      auto end = raw.find(';', i);
      auto at = offset + static_cast<std::ptrdiff_t>(i);
      if (end == std::string_view::npos) return syntax("Unterminated reference", at);
      auto ref = raw.substr(i + 1, end - i - 1);
      if (ref == "lt") out += '<';
      else if (ref == "gt") out += '>';
      else if (ref == "amp") out += '&';
      else if (ref == "apos") out += '\'';
      else if (ref == "quot") out += '"';
      else if (ref.starts_with('#')) {
        // Only a small "x" marks hex; in "&#X41;" the "X" is taken as a decimal digit and fails.
        bool hex = ref.size() > 1 && ref[1] == 'x';
        auto digits = ref.substr(hex ? 2 : 1);
        std::uint32_t cp = 0;
        // Eight hex digits just fill 32 bits and eight decimal ones stay below 10^8, so `cp`
        // cannot wrap round into the permitted range. "&#x41;" runs 4, then 4 * 16 + 1 = 65, which
        // is "A".
        bool ok = !digits.empty() && digits.size() <= 8;
        for (char d : digits) {
          if (!ok) break;
          const int v = hex ? base::codec::hex_digit_value(d) : d >= '0' && d <= '9' ? d - '0' : -1;
          if (v < 0) ok = false;
          else cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
        }
        if (!ok || !is_xml_char(cp)) return syntax("Invalid character reference", at);
        // Appended directly, past the white space handling above: "&#10;" in an attribute stays a
        // line end, while a literal one becomes a blank.
        base::codec::append_utf8(out, static_cast<char32_t>(cp));
      } else {
        return syntax("Undeclared entity reference", at);
      }
      // Continues after the semicolon, so decoded text is not decoded again: "&amp;lt;" gives
      // "&lt;", not "<".
      i = end;
    }
  }
  return out;
}

// The joined, trimmed text content of `el`. Child elements are skipped where
// `elements_allowed`, otherwise they fail the text.
Res<std::string> text_of(pugi::xml_node el, bool elements_allowed) {
  std::string joined;
  for (auto child : el.children()) {
    switch (child.type()) {
      case pugi::node_pcdata: {
        auto piece = decode(child.value(), child.offset_debug(), false);
        if (!piece) return std::unexpected(std::move(piece.error()));
        // Pieces are joined with nothing between them, so "ab<![CDATA[c]]>d" reads as "abcd".
        joined += *piece;
        break;
      }
      case pugi::node_cdata: {
        // CDATA is taken literally apart from its line ends.
        std::string_view raw = child.value();
        for (std::size_t i = 0; i < raw.size(); ++i) {
          if (raw[i] == '\r') {
            if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
            joined += '\n';
          } else {
            joined += raw[i];
          }
        }
        break;
      }
      case pugi::node_element:
        if (!elements_allowed) {
          return fail("custom: invalid type: element `" + std::string(local_name(child.name())) +
                      "`, expected a text");
        }
        break;
      default:
        break;
    }
  }
  // Trimming comes last, after decoding and joining, so blanks from CDATA or from "&#32;" go too
  // when they stand at either end. Those inside the text stay.
  return std::string(trim(joined));
}

Res<std::string> attribute_text(pugi::xml_node owner, pugi::xml_attribute attr) {
  return decode(attr.value(), owner.offset_debug(), true);
}

// A text field given once, either as an attribute or as a child element.
struct TextField {
  std::string_view name;
  // Unset means the field was not given. A field given with empty text holds an empty string and
  // so counts as present, both for the duplicate check and for the missing check.
  std::optional<std::string> value;

  bool matches(std::string_view local) const { return local == name; }
  Res<bool> take(Res<std::string> text) {
    if (value) return duplicate(name);
    if (!text) return std::unexpected(std::move(text.error()));
    value = std::move(*text);
    return true;
  }
  Res<bool> take_attribute(pugi::xml_node owner, pugi::xml_attribute attr) {
    // Checked before the text is decoded, since the argument of `take` would be evaluated first: a
    // second value is reported as a duplicate even when its text is malformed too.
    if (value) return duplicate(name);
    return take(attribute_text(owner, attr));
  }
  Res<bool> take_child(pugi::xml_node child) {
    if (value) return duplicate(name);
    return take(text_of(child, false));
  }
};

// Reads the attributes, then the child elements, of `el` into `fields`;
// `on_child` sees child elements that are no text field and returns false
// for those it does not know either.
template <class OnChild>
Res<bool> read_fields(pugi::xml_node el, std::span<TextField* const> fields,
                      std::span<const std::string_view> element_fields, OnChild on_child) {
  for (auto attr : el.attributes()) {
    auto local = local_name(attr.name());
    for (auto* f : fields) {
      if (!f->matches(local)) continue;
      // The attribute fills the field first, so when a child element of the same name follows,
      // `take_child` refuses it as a duplicate.
      if (auto r = f->take_attribute(el, attr); !r) return r;
    }
    for (auto ef : element_fields) {
      // Names in `element_fields` hold a structure that no attribute can carry, so they fail here
      // instead of being passed over like unknown attributes.
      if (local == ef) return not_an_attribute(ef);
    }
  }
  for (auto child : el.children()) {
    if (child.type() != pugi::node_element) continue;
    auto local = local_name(child.name());
    bool taken = false;
    for (auto* f : fields) {
      if (!f->matches(local)) continue;
      if (auto r = f->take_child(child); !r) return r;
      taken = true;
    }
    if (!taken) {
      // Called in document order, right when the child is met; `read_event_data` depends on that
      // to notice gaps in its list. Only an error stops the walk, the bool itself is not looked
      // at.
      if (auto r = on_child(local, child); !r) return r;
    }
  }
  return true;
}

constexpr std::span<const std::string_view> no_elements{};

// Both fields are optional: a provider with neither a name nor a GUID is still a provider.
Res<EventProvider> read_provider(pugi::xml_node el) {
  TextField name{"Name", {}}, guid{"Guid", {}};
  TextField* fields[] = {&name, &guid};
  auto r = read_fields(el, fields, no_elements, [](std::string_view, pugi::xml_node) -> Res<bool> { return true; });
  if (!r) return std::unexpected(std::move(r.error()));
  return EventProvider{std::move(name.value), std::move(guid.value)};
}

Res<EventTimeCreated> read_time_created(pugi::xml_node el) {
  TextField system_time{"SystemTime", {}};
  TextField* fields[] = {&system_time};
  auto r = read_fields(el, fields, no_elements, [](std::string_view, pugi::xml_node) -> Res<bool> { return true; });
  if (!r) return std::unexpected(std::move(r.error()));
  // Only presence is required. The text is handed on as it stands and not checked to be a time.
  if (!system_time.value) return missing("SystemTime");
  return EventTimeCreated{std::move(*system_time.value)};
}

Res<EventSystem> read_system(pugi::xml_node el) {
  static constexpr std::string_view records[] = {"Provider", "TimeCreated"};
  TextField event_id{"EventID", {}};
  TextField* fields[] = {&event_id};
  std::optional<EventProvider> provider;
  std::optional<EventTimeCreated> time_created;
  // Sees every child but EventID. The two records are kept in optionals so that a second one can
  // be told from the first; other elements end in the plain return and are ignored.
  auto r = read_fields(el, fields, records, [&](std::string_view local, pugi::xml_node child) -> Res<bool> {
    if (local == "Provider") {
      if (provider) return duplicate(local);
      auto p = read_provider(child);
      if (!p) return std::unexpected(std::move(p.error()));
      provider = std::move(*p);
    } else if (local == "TimeCreated") {
      if (time_created) return duplicate(local);
      auto t = read_time_created(child);
      if (!t) return std::unexpected(std::move(t.error()));
      time_created = std::move(*t);
    }
    return true;
  });
  if (!r) return std::unexpected(std::move(r.error()));
  // The order of these checks decides which error is reported when several apply: EventID missing,
  // then not a number, then TimeCreated missing. Attributes on the EventID element play no part,
  // as only its text is read.
  if (!event_id.value) return missing("EventID");
  auto id = read_u32(*event_id.value);
  if (!id) return fail(std::string("ParseIntError: ") + id.error());
  if (!time_created) return missing("TimeCreated");
  return EventSystem{std::move(provider), *id, std::move(*time_created)};
}

Res<EventDataItem> read_data_item(pugi::xml_node el) {
  TextField name{"Name", {}};
  TextField* fields[] = {&name};
  auto r = read_fields(el, fields, no_elements, [](std::string_view, pugi::xml_node) -> Res<bool> { return true; });
  if (!r) return std::unexpected(std::move(r.error()));
  // A second pass over the same element. Child elements must be allowed, because the name may be
  // given as one: "<Data><Name>a</Name>x</Data>" has the name "a" and the value "x".
  auto value = text_of(el, true);
  if (!value) return std::unexpected(std::move(value.error()));
  return EventDataItem{std::move(name.value), std::move(*value)};
}

Res<EventData> read_event_data(pugi::xml_node el) {
  static constexpr std::string_view records[] = {"Data"};
  // Follows whether the Data elements stand side by side. Data, Data, Other is accepted, and so is
  // Other, Data; Data, Other, Data fails at its last element.
  enum class Run { not_started, running, ended } run = Run::not_started;
  EventData data;
  auto r = read_fields(el, {}, records, [&](std::string_view local, pugi::xml_node child) -> Res<bool> {
    if (local != "Data") {
      if (run == Run::running) run = Run::ended;
      return true;
    }
    // The items form one list, so Data after an interruption is the list
    // given a second time.
    if (run == Run::ended) return duplicate("Data");
    run = Run::running;
    auto item = read_data_item(child);
    if (!item) return std::unexpected(std::move(item.error()));
    // Keeps document order and allows equal names, of which `find_data_item` then gives the first.
    data.data.push_back(std::move(*item));
    return true;
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return data;
}

Res<WinEventRecord> read_record(pugi::xml_node el) {
  static constexpr std::string_view records[] = {"System", "EventData"};
  std::optional<EventSystem> system;
  std::optional<EventData> event_data;
  auto r = read_fields(el, {}, records, [&](std::string_view local, pugi::xml_node child) -> Res<bool> {
    if (local == "System") {
      if (system) return duplicate(local);
      auto s = read_system(child);
      if (!s) return std::unexpected(std::move(s.error()));
      system = std::move(*s);
    } else if (local == "EventData") {
      if (event_data) return duplicate(local);
      auto d = read_event_data(child);
      if (!d) return std::unexpected(std::move(d.error()));
      event_data = std::move(*d);
    }
    return true;
  });
  if (!r) return std::unexpected(std::move(r.error()));
  // System is required, whereas a missing EventData simply becomes an empty list. The name of `el`
  // itself is not checked.
  if (!system) return missing("System");
  return WinEventRecord{std::move(*system), event_data ? std::move(*event_data) : EventData{}, {}};
}

}  // namespace

base::Result<WinEventRecord, WinEventXmlError> parse_win_event_xml(std::string_view xml) {
  pugi::xml_document doc;
  // Reference decoding and line ends are done here (see decode); the
  // declaration, comments and processing instructions are not kept.
  auto result = doc.load_buffer(xml.data(), xml.size(), pugi::parse_cdata | pugi::parse_doctype, pugi::encoding_utf8);
  if (!result) return syntax(result.description(), result.offset);
  // A pass of its own, so a declaration is refused before any field is read, wherever it stands at
  // the top level.
  for (auto node : doc.children()) {
    if (node.type() == pugi::node_doctype) {
      return syntax("Document type declarations are not accepted", node.offset_debug());
    }
  }
  for (auto node : doc.children()) {
    // The tree dies with `doc` on return, so the readers hand on strings they built themselves and
    // no views of its nodes.
    if (node.type() == pugi::node_element) return read_record(node);
  }
  return syntax("No document element found", 0);
}

std::string_view fmt_win_event_record(const WinEventRecord& record) { return record.xml; }

// The first item with exactly this name, case included, or nullptr. Unnamed items never match, not
// even an empty `name`. The pointer leads into `record` and is good only while the record lives
// and its list is unchanged.
const EventDataItem* find_data_item(const WinEventRecord& record, std::string_view name) {
  for (const auto& item : record.event_data.data) {
    if (item.name && *item.name == name) return &item;
  }
  return nullptr;
}

const EventDataItem* find_target_user_sid(const WinEventRecord& record) {
  return find_data_item(record, "TargetUserSid");
}
const EventDataItem* find_target_user_name(const WinEventRecord& record) {
  return find_data_item(record, "TargetUserName");
}
const EventDataItem* find_target_domain_name(const WinEventRecord& record) {
  return find_data_item(record, "TargetDomainName");
}

std::optional<std::uint32_t> parse_logon_type(const WinEventRecord& record) {
  const auto* item = find_data_item(record, "LogonType");
  if (!item) return std::nullopt;
  auto value = read_u32(item->value);
  // A value that is no number gives none, just like a missing item, so callers cannot tell the two
  // apart. The reason from `read_u32` is dropped.
  return value ? std::optional(*value) : std::nullopt;
}

}  // namespace manager::platform
