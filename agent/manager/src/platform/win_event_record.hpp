#pragma once
// One Windows event as the agent keeps it: the identifying System fields,
// the named data items and the XML text Windows rendered for it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"

namespace manager::platform {

struct EventProvider {
  std::optional<std::string> name;
  std::optional<std::string> guid;  // as written, not parsed
  friend bool operator==(const EventProvider&, const EventProvider&) = default;
};

struct EventTimeCreated {
  std::string system_time;  // as written, not parsed as a time
  friend bool operator==(const EventTimeCreated&, const EventTimeCreated&) = default;
};

struct EventSystem {
  std::optional<EventProvider> provider;
  std::uint32_t event_id = 0;
  EventTimeCreated time_created;
  friend bool operator==(const EventSystem&, const EventSystem&) = default;
};

// One named data item of the event.
struct EventDataItem {
  std::optional<std::string> name;
  std::string value;
  friend bool operator==(const EventDataItem&, const EventDataItem&) = default;
};

struct EventData {
  std::vector<EventDataItem> data;  // document order
  friend bool operator==(const EventData&, const EventData&) = default;
};

struct WinEventRecord {
  EventSystem system;
  EventData event_data;
  // The whole rendered text; reading leaves it empty and the subscription
  // fills it in, so that logs and exports show the event exactly.
  std::string xml;
  friend bool operator==(const WinEventRecord&, const WinEventRecord&) = default;
};

// Why a rendered event could not be read; the text is what the subscription
// logs after "Error rendering winevent: ".
struct WinEventXmlError {
  std::string text;
  std::string message() const { return text; }
  friend bool operator==(const WinEventXmlError&, const WinEventXmlError&) = default;
};

// Reads the first element of `xml` as a record whose `xml` stays empty.
// Documents with a type declaration are refused: the text carries names that
// remote users chose, and entity declarations would let them expand it.
base::Result<WinEventRecord, WinEventXmlError> parse_win_event_xml(std::string_view xml);

// The text form of a record is exactly its rendered XML.
std::string_view fmt_win_event_record(const WinEventRecord& record);

// The first data item whose Name is exactly `name`, or null.
const EventDataItem* find_data_item(const WinEventRecord& record, std::string_view name);
const EventDataItem* find_target_user_sid(const WinEventRecord& record);
const EventDataItem* find_target_user_name(const WinEventRecord& record);
const EventDataItem* find_target_domain_name(const WinEventRecord& record);

// The first "LogonType" item read as a number; none when it is absent or not
// a number (a later item of that name is not considered).
std::optional<std::uint32_t> parse_logon_type(const WinEventRecord& record);

}  // namespace manager::platform
