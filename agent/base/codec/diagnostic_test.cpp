/*
 * Pins the exact text that `diagnostic` gives for records, enumerations, variants, results,
 * errors, scalars, containers, times and secrets. The types in `example` come first and offer the
 * printer different things to work from: a BOOST_DESCRIBE line, a `diagnostic_form` friend, or
 * members such as `to_string` and `message`. The tests then compare whole strings, so a changed
 * space or field order fails. One test drives `DiagnosticWriter` directly, which appends to a
 * string the caller owns. The tests share no state and can run in any order.
 */
#include "base/codec/diagnostic.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "base/codec/utf.hpp"

// Small records in the shapes the agent's own records take.
namespace example {

enum class ConnectionState { Disconnected, Connected, CollectingDPC };
BOOST_DESCRIBE_ENUM(ConnectionState, Disconnected, Connected, CollectingDPC)

enum class PolicySetting { DefaultTrue, EnforceTrue };
// Gives the enumerators their printed names. A value that matches none of them prints as its
// number, as the cast of 7 below shows.
BOOST_DESCRIBE_ENUM(PolicySetting, DefaultTrue, EnforceTrue)

struct TrafficData {
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
};
// Boost.Describe sees only the members listed here, so a field added to the struct must be added
// to this list too.
BOOST_DESCRIBE_STRUCT(TrafficData, (), (rx, tx))

struct Branding {
  std::optional<std::string> company_name;
};
BOOST_DESCRIBE_STRUCT(Branding, (), (company_name))

struct Policy {
  PolicySetting wifi_protection = PolicySetting::DefaultTrue;
  bool allow_logout = true;
  std::vector<std::string> exempt_devices;
};
BOOST_DESCRIBE_STRUCT(Policy, (), (wifi_protection, allow_logout, exempt_devices))

// Variants of a message enumeration: without content, with one value, with
// named fields.
struct Connect {};
// Described with no bases and no members; the expected form is then the bare name, without braces.
BOOST_DESCRIBE_STRUCT(Connect, (), ())

struct DebugLog {
  // Makes the record print as a tuple, `DebugLog("...")`, instead of `DebugLog { text: "..." }`.
  static constexpr bool kDiagnosticTuple = true;
  std::string text;
};
BOOST_DESCRIBE_STRUCT(DebugLog, (), (text))

struct TeleportResult {
  static constexpr bool kDiagnosticTuple = true;
  // A default-made value holds success, and success without a value prints as `Ok(())`.
  std::expected<void, std::string> result;
};
BOOST_DESCRIBE_STRUCT(TeleportResult, (), (result))

struct Login {
  std::string username;
  std::string password;
};
BOOST_DESCRIBE_STRUCT(Login, (), (username, password))

// A variant whose payload type is named differently from the variant.
struct TrafficMessage {
  // Replaces the name of this record only. The payload keeps its own, hence the doubled
  // `TrafficData(TrafficData { ... })` below.
  static constexpr std::string_view kDiagnosticName = "TrafficData";
  static constexpr bool kDiagnosticTuple = true;
  TrafficData data;
};
BOOST_DESCRIBE_STRUCT(TrafficMessage, (), (data))

using Message = std::variant<Connect, DebugLog, TeleportResult, Login, TrafficMessage>;

struct MessageWrapper {
  // Prints as the alternative it holds, with nothing to show that a variant stood around it.
  Message msg;
  std::uint32_t id = 0;
};
BOOST_DESCRIBE_STRUCT(MessageWrapper, (), (msg, id))

// A record holding a secret.
struct Credentials {
  std::string user;
  base::Secret access;
  std::optional<base::Secret> refresh;
};
BOOST_DESCRIBE_STRUCT(Credentials, (), (user, access, refresh))

// A record with a form of its own.
struct Config {
  std::uint32_t mtu = 0;
  std::array<std::uint8_t, 4> private_key{};

  // `Config` has no BOOST_DESCRIBE line, so this function is the source of its form. `redacted` is
  // given the field's name and not its value, so the key bytes never reach the writer.
  friend void diagnostic_form(base::codec::DiagnosticWriter& w, const Config& c) {
    w.record("Config").field("mtu", c.mtu).redacted("private_key").finish();
  }
};

// Described, but its own form wins.
struct Masked {
  std::string pin;
  // The record parameter is unnamed, so the pin cannot be read here; `raw` supplies the whole
  // form, name included.
  friend void diagnostic_form(base::codec::DiagnosticWriter& w, const Masked&) { w.raw("Masked(****)"); }
};
BOOST_DESCRIBE_STRUCT(Masked, (), (pin))

struct Base {
  std::string id;
};
BOOST_DESCRIBE_STRUCT(Base, (), (id))
struct Derived : Base {
  bool flag = false;
};
// Naming `Base` in the second argument brings in the inherited `id`, which prints first and in the
// same braces as `flag`.
BOOST_DESCRIBE_STRUCT(Derived, (Base), (flag))

template <class T>
struct Boxed {
  T value;
};
// A description covers one instantiation, so each boxed type that is printed needs its own line.
BOOST_DESCRIBE_STRUCT(Boxed<int>, (), (value))
BOOST_DESCRIBE_STRUCT(Boxed<base::Secret>, (), (value))

// An error type of the usual shape: a kind with a text and a cause.
struct StoreError {
  std::string text;
  std::optional<base::Error> inner;
  std::string message() const { return text; }
  // Points into this object, so the result must not outlive it; null means there is no cause.
  const base::Error* cause() const { return inner ? &*inner : nullptr; }
};

// Stands for an IP network: printed by its own text form.
struct Network {
  std::string to_string() const { return "10.0.0.0/8"; }
};

}  // namespace example

namespace base::codec {
namespace {

using namespace example;

TEST(Diagnostic, RecordsAndEnumerations) {
  EXPECT_EQ(diagnostic(ConnectionState::CollectingDPC), "CollectingDPC");
  EXPECT_EQ(diagnostic(PolicySetting::EnforceTrue), "EnforceTrue");
  EXPECT_EQ(diagnostic(static_cast<PolicySetting>(7)), "7");
  EXPECT_EQ(diagnostic(TrafficData{1, 2}), "TrafficData { rx: 1, tx: 2 }");
  EXPECT_EQ(diagnostic(Branding{}), "Branding { company_name: None }");
  EXPECT_EQ(diagnostic(Branding{"Acme \"Inc\""}), R"(Branding { company_name: Some("Acme \"Inc\"") })");
  EXPECT_EQ(diagnostic(Policy{}), "Policy { wifi_protection: DefaultTrue, allow_logout: true, exempt_devices: [] }");
  EXPECT_EQ(diagnostic(Policy{PolicySetting::EnforceTrue, false, {"a", "b"}}),
            R"(Policy { wifi_protection: EnforceTrue, allow_logout: false, exempt_devices: ["a", "b"] })");
  // The inner braces fill the `Base` part, the second value fills `flag`.
  EXPECT_EQ(diagnostic(Derived{{"x"}, true}), R"(Derived { id: "x", flag: true })");
  EXPECT_EQ(diagnostic(Boxed<int>{3}), "Boxed { value: 3 }");
  EXPECT_EQ(diagnostic(std::optional<Branding>(Branding{})), "Some(Branding { company_name: None })");
}

TEST(Diagnostic, VariantsOfAMessage) {
  // Taking a `Message` turns each argument into the variant before it is wrapped; the 7 is the
  // `id` in the expected text.
  const auto wrapped = [](Message m) { return diagnostic(MessageWrapper{std::move(m), 7}); };
  EXPECT_EQ(wrapped(Connect{}), "MessageWrapper { msg: Connect, id: 7 }");
  EXPECT_EQ(diagnostic(Message{DebugLog{"say \"hi\""}}), R"(DebugLog("say \"hi\""))");
  EXPECT_EQ(diagnostic(Message{TeleportResult{}}), "TeleportResult(Ok(()))");
  EXPECT_EQ(diagnostic(Message{TeleportResult{std::unexpected("denied")}}), R"(TeleportResult(Err("denied")))");
  EXPECT_EQ(diagnostic(Message{Login{"a\\b", "pw"}}), R"(Login { username: "a\\b", password: "pw" })");
  EXPECT_EQ(diagnostic(Message{TrafficMessage{{1, 2}}}), "TrafficData(TrafficData { rx: 1, tx: 2 })");
}

TEST(Diagnostic, SecretsPrintRedacted) {
  EXPECT_EQ(diagnostic(Credentials{"bob", "tok", "ref"}),
            R"(Credentials { user: "bob", access: redacted, refresh: Some(redacted) })");
  // An absent secret shows as `None`, so a log line tells whether there is one without telling
  // what it is.
  EXPECT_EQ(diagnostic(Credentials{"bob", "", std::nullopt}),
            R"(Credentials { user: "bob", access: redacted, refresh: None })");
  EXPECT_EQ(diagnostic(Boxed<base::Secret>{"123456"}), "Boxed { value: redacted }");
  // Redaction works element by element: the number of secrets stays visible.
  EXPECT_EQ(diagnostic(std::vector<base::Secret>{"a", "b"}), "[redacted, redacted]");
  EXPECT_EQ(diagnostic(std::expected<base::Secret, std::string>("tok")), "Ok(redacted)");
  EXPECT_EQ(diagnostic(Config{1420, {1, 2, 3, 4}}), "Config { mtu: 1420, private_key: redacted }");
  EXPECT_EQ(diagnostic(std::vector<Config>{Config{}}), "[Config { mtu: 0, private_key: redacted }]");
  EXPECT_EQ(diagnostic(std::optional<Masked>(Masked{"1234"})), "Some(Masked(****))");
}

TEST(Diagnostic, BuildersForOwnForms) {
  // A form that writes a user name between quotes but unescaped, as a
  // redacted login line does.
  std::string out;
  DiagnosticWriter w(out);
  // `raw_field` copies its text unchanged, so the quote inside the name stays bare, where the
  // `field` form would give `\"`.
  w.record("Login").raw_field("username", "\"a\"b\"").redacted("password").finish();
  EXPECT_EQ(out, R"(Login { username: "a"b", password: redacted })");

  // The writer appends to `out` itself, so after clearing it the same writer starts again at the
  // front.
  out.clear();
  // A record finished without fields has no braces, while a tuple without items keeps its
  // parentheses.
  w.record("Empty").finish();
  // The builders put nothing between two forms; the spaces in the expected text come from these
  // `raw` calls.
  w.raw(" ").tuple().finish();
  w.raw(" ").tuple("Pair").item(1).item("x").finish();
  w.raw(" ").tuple("Secret").redacted().finish();
  EXPECT_EQ(out, R"(Empty () Pair(1, "x") Secret(redacted))");
}

TEST(Diagnostic, ScalarsAndContainers) {
  EXPECT_EQ(diagnostic(true), "true");
  // A byte must print as a number, not as the character with that code.
  EXPECT_EQ(diagnostic(std::uint8_t{200}), "200");
  EXPECT_EQ(diagnostic(std::int64_t{-5}), "-5");
  // Would come out wrong if the value passed through a signed type or a double.
  EXPECT_EQ(diagnostic(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(diagnostic(std::vector<int>{}), "[]");
  EXPECT_EQ(diagnostic(std::array<std::uint8_t, 3>{1, 2, 3}), "[1, 2, 3]");
  EXPECT_EQ(diagnostic(std::vector<std::pair<std::uint32_t, std::string>>{{1, "a"}, {2, "b"}}),
            R"([(1, "a"), (2, "b")])");
  EXPECT_EQ(diagnostic(std::tuple<>{}), "()");
  EXPECT_EQ(diagnostic(std::monostate{}), "()");
  EXPECT_EQ(diagnostic(std::map<std::string, int>{{"a", 1}, {"b", 2}}), R"({"a": 1, "b": 2})");
  // The set sorts its elements, so 2, 1 prints as 1, 2.
  EXPECT_EQ(diagnostic(std::set<int>{2, 1}), "{1, 2}");
  // The outer optional holds an inner one that is empty; the two levels must stay distinguishable
  // from a plain `None`.
  EXPECT_EQ(diagnostic(std::optional<std::optional<int>>(std::optional<int>())), "Some(None)");
  EXPECT_EQ(diagnostic(std::filesystem::path("C:\\dir\\agent.toml")), R"("C:\\dir\\agent.toml")");
  // The text of `to_string` is written without quotes, unlike a string element.
  EXPECT_EQ(diagnostic(std::vector<Network>{Network{}}), "[10.0.0.0/8]");
  EXPECT_EQ(diagnostic(std::optional<Network>(Network{})), "Some(10.0.0.0/8)");
}

TEST(Diagnostic, TextEscapes) {
  struct Case {
    std::string_view text;
    std::string_view form;
  };
  // Expected forms that keep UTF-8 bytes use ordinary literals, because a raw literal would not
  // turn `\xC3` into a byte. The NUL case passes its length, as a view made from a pointer would
  // end at the NUL. `"a\xFF" "b\xC3"` is split so that the `b` is not read as another hex digit.
  // The bytes ED A0 80 would encode a surrogate, which UTF-8 forbids, so each is shown as a bad
  // byte.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"quote \" backslash \\", R"("quote \" backslash \\")"},
      {"\t\r\n", R"("\t\r\n")"},
      {std::string_view("a\0b", 3), R"("a\0b")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x7f", R"("\u{7f}")"},
      {"'single'", R"("'single'")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD \xF0\x9F\x98\x80\""},
      {"e\xCC\x81", R"("e\u{301}")"},                      // combining acute accent
      {"\xC2\x85", R"("\u{85}")"},                         // C1 control
      {"\xC2\xA0", R"("\u{a0}")"},                         // no-break space
      {"\xE2\x80\x8B", R"("\u{200b}")"},                   // zero-width space (format)
      {"\xE2\x80\xA8", R"("\u{2028}")"},                   // line separator
      {"\xEF\xBB\xBF", R"("\u{feff}")"},                   // byte order mark
      {"\xEE\x80\x80", R"("\u{e000}")"},                   // private use
      {"\xCD\xB8", R"("\u{378}")"},                        // unassigned
      {"\xF3\xA0\x80\x81", R"("\u{e0001}")"},              // language tag
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                // U+FFFD is printable
      {"a\xFF" "b\xC3", R"("a\xFFb\xC3")"},                // bytes that are not UTF-8
      {"\xED\xA0\x80", R"("\xED\xA0\x80")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diagnostic(c.text), c.form);
    EXPECT_EQ(diagnostic(std::string(c.text)), c.form);
  }
}

TEST(Diagnostic, Floats) {
  struct Case {
    double value;
    std::string_view form;
  };
  // The rows fix where the notation changes: 1e15 is written out and 1e16 is not, 1e-4 is written
  // out and 1.5e-5 is not. A whole number written out keeps `.0`, so it cannot be taken for an
  // integer.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.2345678901234568e17, "1.2345678901234568e17"},
      {1e-4, "0.0001"},
      {1.5e-5, "1.5e-5"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnostic(c.value), c.form);
  // A float needs its own shortest digits: widened to double first, this value would print as
  // 0.10000000149011612.
  EXPECT_EQ(diagnostic(0.1f), "0.1");
  EXPECT_EQ(diagnostic(16777216.0f), "16777216.0");
}

TEST(Diagnostic, DateAndTime) {
  using namespace std::chrono;
  const sys_days day = 2025y / March / 1;
  struct Case {
    sys_time<nanoseconds> time;
    std::string_view form;
  };
  // The fraction takes no digits, or three, six or nine, whichever is the shortest that loses
  // nothing: 1500us gives `.001500`. The 1969 row lies one millisecond before the epoch, so
  // seconds must be rounded down, not towards zero.
  const Case cases[] = {
      {day + 12h, "2025-03-01T12:00:00"},
      {day + 12h + 250ms, "2025-03-01T12:00:00.250"},
      {day + 23h + 59min + 59s + 1500us, "2025-03-01T23:59:59.001500"},
      {day + 1ns, "2025-03-01T00:00:00.000000001"},
      {sys_days(1969y / December / 31) + 23h + 59min + 59s + 999ms, "1969-12-31T23:59:59.999"},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnostic(c.time), c.form);

  // Kept out of the table because 64-bit nanoseconds reach only about 292 years from 1970. A year
  // of more than four digits gets a plus sign.
  EXPECT_EQ(diagnostic(sys_seconds(sys_days(10000y / January / 1))), "+10000-01-01T00:00:00");
  EXPECT_EQ(diagnostic(sys_days(year(-1) / January / 1)), "-0001-01-01T00:00:00");
  // Local time prints like system time, with no mark of a zone.
  EXPECT_EQ(diagnostic(local_days(2025y / March / 1) + 1h), "2025-03-01T01:00:00");
  EXPECT_EQ(diagnostic(std::optional<sys_seconds>()), "None");
}

TEST(Diagnostic, ErrorsAndResults) {
  EXPECT_EQ(diagnostic(Utf8Error{3, 1}), "Utf8Error { valid_up_to: 3, error_len: Some(1) }");
  EXPECT_EQ(diagnostic(Utf8Error{0, std::nullopt}), "Utf8Error { valid_up_to: 0, error_len: None }");

  const base::Error error("save_settings", base::Error("disk full"));
  EXPECT_EQ(diagnostic(error), "save_settings\n\nCaused by:\n    disk full");
  // An error prints its text bare, whereas a string in the same place is quoted, as in
  // `Err("denied")` above.
  EXPECT_EQ(diagnostic(base::Result<int>(std::unexpected(base::Error("boom")))), "Err(boom)");
  EXPECT_EQ(diagnostic(base::Result<int>(5)), "Ok(5)");
  // `StoreError` is not described; its `message` and `cause` lead to the same layout as
  // `base::Error`.
  EXPECT_EQ(diagnostic(StoreError{"locked", base::Error("busy")}), "locked\n\nCaused by:\n    busy");
  EXPECT_EQ(diagnostic(std::expected<TrafficData, StoreError>(TrafficData{})),
            "Ok(TrafficData { rx: 0, tx: 0 })");
}

TEST(Diagnostic, TypeNames) {
  static_assert(diagnostic_type_name<TrafficData>() == "TrafficData");
  // Template arguments are dropped from the name. This instantiation has no description, so the
  // name must not depend on one.
  static_assert(diagnostic_type_name<Boxed<std::string>>() == "Boxed");
  static_assert(diagnostic_type_name<TrafficMessage>() == "TrafficData");
  static_assert(diagnostic_type_name<Utf8Error>() == "Utf8Error");
  // The assertions above are settled when the file is compiled; nothing is left to check at run
  // time.
  SUCCEED();
}

}  // namespace
}  // namespace base::codec
