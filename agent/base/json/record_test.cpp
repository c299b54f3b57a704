/*
 * Checks how JSON text is turned into described structs and back. The small types at the top each
 * carry one feature (renamed keys, defaults, flattening, own codecs, skipped optionals), set by a
 * traits struct that an overload of json_record or json_enum names. Each test feeds short texts
 * through from_text or, by way of a parsed Document, from_value, then compares the members, the
 * text from to_text or the complete error message. Because messages are compared whole, a change
 * of wording or of the reported column fails here.
 */
#include "base/json/record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/describe.hpp>

#include "base/json/json.hpp"

namespace record_test {

using base::json::Field;
using base::json::kDefault;
using base::json::kFlatten;
using base::json::kSkipIfNone;

// An enum whose JSON texts differ from its enumerator names, so the tests can tell which of the
// two is matched.
enum class Color { Red, DarkGreen, Blue };
BOOST_DESCRIBE_ENUM(Color, Red, DarkGreen, Blue)
struct ColorJson {
  // One text for each enumerator, in the order of the enum: index 1 is DarkGreen and gives
  // "dark_green".
  static constexpr std::array<std::string_view, 3> texts{"red", "dark_green", "blue"};
};
// Only the return type matters: the function has no body here. std::type_identity<Color> makes
// record_test an associated namespace, so argument-dependent lookup finds the overload from other
// namespaces.
ColorJson json_enum(std::type_identity<Color>);

// Has no json_enum overload, so its JSON texts are the enumerator names themselves, "Yes" and
// "No".
enum class Answer { Yes, No };
BOOST_DESCRIBE_ENUM(Answer, Yes, No)

enum class Single { Only };
// With a single enumerator it reaches the wording of the unknown-variant error that has neither
// "or" nor "one of".
BOOST_DESCRIBE_ENUM(Single, Only)

struct Inner {
  std::string a;
  std::uint32_t n = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
};
// The order given here is the order of the array form and of the written keys: ["x",2] sets a,
// then n.
BOOST_DESCRIBE_STRUCT(Inner, (), (a, n))

struct Plain {
  std::uint64_t id = 0;
  Inner inner;
  std::string text;
  std::optional<std::string> note;
  std::vector<std::string> list;
  friend bool operator==(const Plain&, const Plain&) = default;
};
// Five members, which is the count that the "with 5 elements" messages state. Adding or reordering
// members changes those messages and the array form.
BOOST_DESCRIBE_STRUCT(Plain, (), (id, inner, text, note, list))

// Two leading flags with defaults, like a login answer.
struct Flags {
  bool first = false;
  bool second = false;
  std::optional<std::string> user;
  std::string required;
  std::optional<std::string> tail;
};
// The required string stands between two optionals, so a short array can stop before a member
// without a default on either side of it.
BOOST_DESCRIBE_STRUCT(Flags, (), (first, second, user, required, tail))
struct FlagsJson : base::json::RecordTraits {
  // With kDefault a missing key or a missing trailing element keeps the member's initializer. The
  // two optionals are not listed, which matters only for the array form, where they must have
  // their place.
  static constexpr std::array fields{Field{.name = "first", .flags = kDefault},
                                     Field{.name = "second", .flags = kDefault}};
};
FlagsJson json_record(std::type_identity<Flags>);

// Every key optional, one renamed, like a policy.
struct Policy {
  Color color = Color::Blue;
  bool allowed = true;
  std::vector<std::string> exempt;
  Answer answer = Answer::No;
};
BOOST_DESCRIBE_STRUCT(Policy, (), (color, allowed, exempt, answer))
struct PolicyJson : base::json::RecordTraits {
  // Does for every member what kDefault does for one, so both {} and [] are complete policies.
  static constexpr bool all_default = true;
  // Only the JSON key changes. The entry is still tied to the member by its C++ name, and "exempt"
  // becomes an unknown key.
  static constexpr std::array fields{Field{.name = "exempt", .key = "exemptions"}};
};
PolicyJson json_record(std::type_identity<Policy>);

// Flattened into Flat below, so its two keys appear beside "id" and not under a "token" key.
struct Token {
  std::string access;
  std::optional<std::string> refresh;
};
BOOST_DESCRIBE_STRUCT(Token, (), (access, refresh))

struct Flat {
  std::string id;
  Token token;
};
BOOST_DESCRIBE_STRUCT(Flat, (), (id, token))
struct FlatJson : base::json::RecordTraits {
  static constexpr std::array fields{Field{.name = "token", .flags = kFlatten}};
};
FlatJson json_record(std::type_identity<Flat>);

// Both members get a codec of their own in the traits, which takes the place of the one their type
// would have.
struct Lenient {
  std::uint32_t mtu = 0;
  bool flag = false;
};
BOOST_DESCRIBE_STRUCT(Lenient, (), (mtu, flag))
struct LenientJson : base::json::RecordTraits {
  using codecs = std::tuple<base::json::With<&Lenient::mtu, base::json::StrOrU32>,
                            base::json::With<&Lenient::flag, base::json::StrOrBool>>;
};
LenientJson json_record(std::type_identity<Lenient>);

// Differs from an ordinary optional in writing: an empty posture leaves out its key, where Plain's
// note is written as null.
struct Skips {
  std::string a;
  std::optional<std::string> posture;
};
BOOST_DESCRIBE_STRUCT(Skips, (), (a, posture))
struct SkipsJson : base::json::RecordTraits {
  static constexpr std::array fields{Field{.name = "posture", .flags = kSkipIfNone}};
};
SkipsJson json_record(std::type_identity<Skips>);

// One member for each number type under test, from the narrowest to the widest, in the order the
// array texts below rely on.
struct Numbers {
  std::uint8_t u8 = 0;
  std::int32_t i32 = 0;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  double f = 0;
};
BOOST_DESCRIBE_STRUCT(Numbers, (), (u8, i32, u64, i64, f))

struct Maps {
  std::unordered_map<std::string, std::string> fields;
  std::map<std::string, std::int64_t> sorted;
};
BOOST_DESCRIBE_STRUCT(Maps, (), (fields, sorted))

template <class T>
struct Page {
  std::uint64_t count = 0;
  std::vector<T> results;
  BOOST_DESCRIBE_CLASS(Page, (), (count, results), (), ())
};

// A described struct with no members, the boundary case for both the object and the array form.
struct Empty {};
BOOST_DESCRIBE_STRUCT(Empty, (), ())

struct Renamed {
  std::string value;
};
BOOST_DESCRIBE_STRUCT(Renamed, (), (value))
struct RenamedJson : base::json::RecordTraits {
  // Replaces the C++ type name in error texts, so messages say "struct Claims".
  static constexpr std::string_view name = "Claims";
  // Refuses the array form, even one with the right number of elements.
  static constexpr bool object_only = true;
};
RenamedJson json_record(std::type_identity<Renamed>);

}  // namespace record_test

namespace base::json {
namespace {

using namespace record_test;

// Gives the error message, or "read" on success, so an input that is wrongly accepted shows up as
// a plain text mismatch instead of an access to an absent error.
template <class T>
std::string error_of(std::string_view text) {
  auto value = from_text<T>(text);
  if (value) return "read";
  return value.error().message();
}

// Takes the two-step way: the text becomes a Document first and the record is read from its root.
// The "syntax: " prefix keeps a failure of the first step apart from one of the second.
template <class T>
std::string buffered_error_of(std::string_view text) {
  auto document = parse(text);
  if (!document) return "syntax: " + document.error().message();
  // The root is only a handle into the document, so the document has to stay alive during this
  // call.
  auto value = from_value<T>(document->root());
  if (value) return "read";
  return value.error().message();
}

// Keys in member order, no spaces, and the empty optional spelled as null: exactly what to_text
// produces, so the same text serves as input and as expected output.
constexpr std::string_view kPlain = R"({"id":1,"inner":{"a":"x","n":2},"text":"t","note":null,"list":["a","b"]})";

TEST(Record, ReadsTheObjectFormAndWritesItBackCompact) {
  auto plain = from_text<Plain>(kPlain);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, (Plain{1, {"x", 2}, "t", std::nullopt, {"a", "b"}}));
  EXPECT_EQ(to_text(*plain), kPlain);
  // Written texts use the standard escapes.
  Plain other = *plain;
  // A newline and quotes both need escaping, and come out as \n and \" in the text expected below.
  other.text = "line\nbreak \"q\"";
  other.note = "n";
  EXPECT_EQ(to_text(other),
            R"({"id":1,"inner":{"a":"x","n":2},"text":"line\nbreak \"q\"","note":"n","list":["a","b"]})");
}

TEST(Record, ReadsTheArrayFormLikeTheObjectForm) {
  // Spaces around and inside the array are allowed, and the inner record may be an array as well.
  auto plain = from_text<Plain>(R"( [1, ["x", 2], "t", null, ["a","b"]] )");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, *from_text<Plain>(kPlain));
}

// Keys match by exact case, so "ID" is unknown and its string value does no harm. A key repeated
// inside a skipped value is no error either, and "m" shows that nested records skip unknown keys
// too.
TEST(Record, SkipsUnknownKeysOfAnyShapeButNotMalformedOnes) {
  auto plain = from_text<Plain>(
      R"({"zzz":{"deep":[1,{"x":null}],"zzz":2},"id":1,"ID":"x","inner":{"a":"x","n":2,"m":[]},"text":"t","list":[]})");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->id, 1u);
  EXPECT_FALSE(plain->note);
  // A skipped value must still be valid JSON. Column 11 is the bracket after the comma.
  EXPECT_EQ(error_of<Plain>(R"({"zzz":[1,],"id":1})"), "trailing comma at line 1 column 11");
}

TEST(Record, AbsentAndNullOptionalsReadTheSame) {
  auto absent = from_text<Plain>(R"({"id":1,"inner":["x",2],"text":"t","list":[]})");
  auto null = from_text<Plain>(R"({"id":1,"inner":["x",2],"text":"t","note":null,"list":[]})");
  ASSERT_TRUE(absent && null);
  EXPECT_EQ(*absent, *null);
  EXPECT_FALSE(absent->note);
}

// An input and the complete message expected for it, position included.
struct ErrorCase {
  std::string_view text;
  std::string_view message;
};

// Where a fault is placed depends on its kind. A scalar of the wrong type is placed at its last
// character, an array or object at the character before its opening bracket, a missing field at
// the closing brace, and a duplicate at the closing quote of the second key. In {"id":"7"} the
// string fills columns 7 to 9, hence column 9.
TEST(Record, RefusesWithTheTextAndPositionOfTheFault) {
  // Columns count bytes, not characters, and start again on each line. The raw zero-width space in
  // one case takes three bytes: the opening quote is at 17, the letter at 18, the three bytes at
  // 19 to 21 and the closing quote at 22. The value 18446744073709551616 is one above the largest
  // u64, so it counts as floating point and fails by type, whereas -1 is an integer and fails by
  // value.
  const ErrorCase cases[] = {
      {"{}", "missing field `id` at line 1 column 2"},
      {R"({"id":1})", "missing field `inner` at line 1 column 8"},
      {"{\n\"id\":1,\n\"inner\":{\"a\":\"x\"}}", "missing field `n` at line 3 column 17"},
      {R"({"id":1,"id":1})", "duplicate field `id` at line 1 column 12"},
      {R"({"id":"7"})", "invalid type: string \"7\", expected u64 at line 1 column 9"},
      {R"({"id":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {R"({"id":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 9"},
      {R"({"id":2.0})", "invalid type: floating point `2.0`, expected u64 at line 1 column 9"},
      {R"({"id":1e2})", "invalid type: floating point `100.0`, expected u64 at line 1 column 9"},
      {R"({"id":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 26"},
      {R"({"id":null})", "invalid type: null, expected u64 at line 1 column 10"},
      {R"({"id":1,"inner":5})", "invalid type: integer `5`, expected struct Inner at line 1 column 17"},
      {R"({"id":1,"inner":"x\ty"})", "invalid type: string \"x\\ty\", expected struct Inner at line 1 column 22"},
      // A found text shows as the diagnostic form shows it, escaped or not in the source.
      {"{\"id\":1,\"inner\":\"a\xE2\x80\x8B\"}", "invalid type: string \"a\\u{200b}\", expected struct Inner at line 1 column 22"},
      {R"({"id":1,"inner":"a\u200b\u0301"})",
       "invalid type: string \"a\\u{200b}\\u{301}\", expected struct Inner at line 1 column 31"},
      {R"({"id":1,"inner":["x"]})", "invalid length 1, expected struct Inner with 2 elements at line 1 column 21"},
      {R"({"id":1,"inner":{"a":"x","n":2},"text":[1]})",
       "invalid type: sequence, expected a string at line 1 column 39"},
      {R"({"id":1,"inner":{"a":"x","n":2},"text":{}})", "invalid type: map, expected a string at line 1 column 39"},
      {R"({"id":1,"inner":{"a":"x","n":2},"text":true})",
       "invalid type: boolean `true`, expected a string at line 1 column 43"},
      {R"({"id":1,"inner":{"a":"x","n":2},"text":"t","note":5})",
       "invalid type: integer `5`, expected a string at line 1 column 51"},
      {R"({"id":1,"inner":{"a":"x","n":2},"text":"t","list":["a",1]})",
       "invalid type: integer `1`, expected a string at line 1 column 56"},
      {R"({"id":1,"inner":{"a":"x","n":2},"text":"t","list":"a"})",
       "invalid type: string \"a\", expected a sequence at line 1 column 53"},
      {R"({"id":1,"inner":{"a":"x","n":4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 39"},
      // Array form.
      {"[]", "invalid length 0, expected struct Plain with 5 elements at line 1 column 2"},
      {"[1]", "invalid length 1, expected struct Plain with 5 elements at line 1 column 3"},
      // An optional field needs its place in the array.
      {R"([1,["x",2],"t"])", "invalid length 3, expected struct Plain with 5 elements at line 1 column 15"},
      {R"([1,["x",2],"t",null,[], 6])", "trailing characters at line 1 column 25"},
      // Not a record.
      {R"("x")", "invalid type: string \"x\", expected struct Plain at line 1 column 3"},
      {"5", "invalid type: integer `5`, expected struct Plain at line 1 column 1"},
      {"null", "invalid type: null, expected struct Plain at line 1 column 4"},
      {"-2.5", "invalid type: floating point `-2.5`, expected struct Plain at line 1 column 4"},
      // The record's fault comes before trailing characters; without one they count.
      {R"({"id":"x"} y)", "invalid type: string \"x\", expected u64 at line 1 column 9"},
      {R"([1,["x",2],"t",null,[]] y)", "trailing characters at line 1 column 25"},
      {R"([1,["x",2],"t",null,[]] [])", "trailing characters at line 1 column 25"},
  };
  // All cases share this line, so the input is added to the failure output to show which one
  // broke.
  for (const auto& c : cases) EXPECT_EQ(error_of<Plain>(c.text), c.message) << c.text;
}

// An optional may be absent from an object, but in an array it needs its place unless it also has
// kDefault.
TEST(Record, DefaultsStandOnlyForMissingKeysAndTrailingElements) {
  auto flags = from_text<Flags>(R"({"required":"r"})");
  ASSERT_TRUE(flags);
  EXPECT_FALSE(flags->first);
  EXPECT_FALSE(flags->second);
  EXPECT_FALSE(flags->user);
  EXPECT_FALSE(flags->tail);

  auto full = from_text<Flags>(R"([true,true,"u","r",null])");
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->first && full->second);
  EXPECT_EQ(full->user, "u");

  // The length in these messages counts defaulted members as present. For [] the two flags are
  // filled in and user is the first without an element, so it says 2, not 0; [true] gives 2 for
  // the same reason.
  const ErrorCase cases[] = {
      {"[]", "invalid length 2, expected struct Flags with 5 elements at line 1 column 2"},
      {"[true]", "invalid length 2, expected struct Flags with 5 elements at line 1 column 6"},
      {"[true,false]", "invalid length 2, expected struct Flags with 5 elements at line 1 column 12"},
      {R"([true,false,null,"r"])", "invalid length 4, expected struct Flags with 5 elements at line 1 column 21"},
      // A null is never taken for a default.
      {R"({"first":null,"required":"r"})", "invalid type: null, expected a boolean at line 1 column 13"},
      {R"({"first":"true","required":"r"})", "invalid type: string \"true\", expected a boolean at line 1 column 15"},
      {R"({"first":true,"first":true,"required":"r"})", "duplicate field `first` at line 1 column 21"},
      {R"({"first":true})", "missing field `required` at line 1 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Flags>(c.text), c.message) << c.text;
}

TEST(Record, RenamedKeysDefaultsAndEnumTexts) {
  // With every key missing, the values checked next are the member initializers of Policy.
  auto empty = from_text<Policy>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->color, Color::Blue);
  EXPECT_TRUE(empty->allowed);
  EXPECT_TRUE(empty->exempt.empty());
  EXPECT_EQ(empty->answer, Answer::No);
  EXPECT_EQ(to_text(*empty), R"({"color":"blue","allowed":true,"exemptions":[],"answer":"No"})");

  // Two things at once: "exempt" is skipped as unknown, so only "a" arrives, and a variant may be
  // written as an object with the variant as its single key and null as its value.
  auto renamed = from_text<Policy>(R"({"exemptions":["a"],"exempt":["b"],"color":{"dark_green":null}})");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->exempt, std::vector<std::string>{"a"});
  EXPECT_EQ(renamed->color, Color::DarkGreen);

  // Only color is given; the remaining members keep their initializers.
  auto short_array = from_text<Policy>(R"(["red"])");
  ASSERT_TRUE(short_array);
  EXPECT_EQ(short_array->color, Color::Red);
  EXPECT_TRUE(short_array->allowed);
  EXPECT_TRUE(from_text<Policy>("[]"));

  // Three variants are listed after "one of", two are joined by "or". An object with no key or
  // with two is refused as a whole, at column 9, the colon before it. The last case shows that
  // defaults allow fewer elements than members but not more.
  const ErrorCase cases[] = {
      {R"({"color":"Red"})", "unknown variant `Red`, expected one of `red`, `dark_green`, `blue` at line 1 column 14"},
      {R"({"answer":"yes"})", "unknown variant `yes`, expected `Yes` or `No` at line 1 column 15"},
      {R"({"color":{"RED":null}})", "unknown variant `RED`, expected one of `red`, `dark_green`, `blue` at line 1 column 15"},
      {R"({"color":{"red":{}}})", "invalid type: map, expected unit at line 1 column 16"},
      {R"({"color":{"red":1}})", "invalid type: integer `1`, expected unit at line 1 column 17"},
      {R"({"color":{"red":null,"blue":null}})", "invalid value: map, expected map with a single key at line 1 column 9"},
      {R"({"color":{}})", "invalid value: map, expected map with a single key at line 1 column 9"},
      {R"({"color":5})", "invalid type: integer `5`, expected string or map at line 1 column 10"},
      {R"({"color":null})", "invalid type: null, expected string or map at line 1 column 13"},
      {R"({"color":["red"]})", "invalid type: sequence, expected string or map at line 1 column 9"},
      {R"({"allowed":null})", "invalid type: null, expected a boolean at line 1 column 15"},
      {R"(["red",true,[],"No",1])", "trailing characters at line 1 column 21"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Policy>(c.text), c.message) << c.text;

  EXPECT_EQ(unknown_variant_text("x", enum_texts<Single>()), "unknown variant `x`, expected `Only`");
  EXPECT_EQ(enum_text(Color::DarkGreen), "dark_green");
  // Lookup by text is case-sensitive: "blue" is found and "Blue" gives an empty result.
  EXPECT_EQ(enum_from_text<Color>("blue"), Color::Blue);
  EXPECT_FALSE(enum_from_text<Color>("Blue"));
}

// A buffered value differs from direct reading in more than the lost position, so the two ways
// can't be swapped where messages or enum payloads matter.
TEST(Record, BufferedValuesHaveNoPositionsAndTakeAnEmptyUnit) {
  EXPECT_EQ(buffered_error_of<Plain>(R"({"id":1})"), "missing field `inner`");
  // The whole array is already known, so its full length of 6 is reported. Direct reading stops at
  // the sixth element with "trailing characters".
  EXPECT_EQ(buffered_error_of<Plain>(R"([1,["x",2],"t",null,[],6])"),
            "invalid length 6, expected 5 elements in sequence");
  EXPECT_EQ(buffered_error_of<Inner>(R"(["x",1,2])"), "invalid length 3, expected 2 elements in sequence");
  // An empty object passes as the unit payload here, while from_text refuses the same input. With
  // a member inside, it is refused both ways.
  EXPECT_EQ(buffered_error_of<Policy>(R"({"color":{"red":{}}})"), "read");
  EXPECT_EQ(buffered_error_of<Policy>(R"({"color":{"red":{"x":1}}})"), "invalid type: map, expected unit");
}

TEST(Record, FlattenedMembersShareTheObject) {
  // The keys of the outer and the flattened record may be mixed in any order, and "detail", which
  // belongs to neither, is skipped.
  auto flat = from_text<Flat>(R"({"access":"a","detail":[1],"id":"i","refresh":"r"})");
  ASSERT_TRUE(flat) << flat.error().message();
  EXPECT_EQ(flat->id, "i");
  EXPECT_EQ(flat->token.access, "a");
  EXPECT_EQ(flat->token.refresh, "r");
  // Writing follows member order, with the members of token put in its place.
  EXPECT_EQ(to_text(*flat), R"({"id":"i","access":"a","refresh":"r"})");

  // Faults inside a flattened object are placed at its closing brace, even those caused by one
  // value: the 5 is at column 20 but the message says 21. An array can't be flattened, and column
  // 0 is the position before the very first character.
  const ErrorCase cases[] = {
      {R"({"id":"i"})", "missing field `access` at line 1 column 10"},
      {R"({"access":"a"})", "missing field `id` at line 1 column 14"},
      {R"({"id":"i","access":"a","access":"b"})", "duplicate field `access` at line 1 column 36"},
      {R"({"id":"i","access":5})", "invalid type: integer `5`, expected a string at line 1 column 21"},
      {R"(["i","a"])", "invalid type: sequence, expected struct Flat at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Flat>(c.text), c.message) << c.text;
}

TEST(Record, FieldCodecsReplaceTheTypesCodec) {
  // The codecs accept a number in a string, even with a plus sign, and "True" with a capital.
  auto lenient = from_text<Lenient>(R"({"mtu":"+1420","flag":"True"})");
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->mtu, 1420u);
  EXPECT_TRUE(lenient->flag);
  // Leniency applies to reading only: the output is a plain number and a plain boolean.
  EXPECT_EQ(to_text(*lenient), R"({"mtu":1420,"flag":true})");
  // The message names the codec, not the member, and the position is the end of the record: column
  // 24 is the closing brace, not the value of mtu.
  EXPECT_EQ(error_of<Lenient>(R"({"mtu":true,"flag":true})"),
            "data did not match any variant of untagged enum StrOrU32 at line 1 column 24");
  EXPECT_EQ(error_of<Lenient>(R"([1420,1])"),
            "data did not match any variant of untagged enum StrOrBool at line 1 column 8");
}

TEST(Record, SkipsAbsentMembersMarkedSo) {
  EXPECT_EQ(to_text(Skips{"x", std::nullopt}), R"({"a":"x"})");
  EXPECT_EQ(to_text(Skips{"x", "p"}), R"({"a":"x","posture":"p"})");
}

TEST(Record, NumbersKeepTheirRanges) {
  // The first four values are the outermost ones their types hold; the last is an integer read
  // into a double.
  auto numbers = from_text<Numbers>(R"([255,-2147483648,18446744073709551615,-9223372036854775808,-1])");
  ASSERT_TRUE(numbers) << numbers.error().message();
  EXPECT_EQ(numbers->u8, 255);
  EXPECT_EQ(numbers->i32, INT32_MIN);
  EXPECT_EQ(numbers->u64, UINT64_MAX);
  EXPECT_EQ(numbers->i64, INT64_MIN);
  EXPECT_EQ(numbers->f, -1.0);
  // The double keeps a fraction when written, so the -1 that was read comes back as -1.0.
  EXPECT_EQ(to_text(*numbers), R"({"u8":255,"i32":-2147483648,"u64":18446744073709551615,"i64":-9223372036854775808,"f":-1.0})");
  // One step past each bound. The value is still an integer, so the fault is its value and not its
  // type.
  EXPECT_EQ(error_of<Numbers>("[256,0,0,0,0]"), "invalid value: integer `256`, expected u8 at line 1 column 4");
  EXPECT_EQ(error_of<Numbers>("[0,-2147483649,0,0,0]"),
            "invalid value: integer `-2147483649`, expected i32 at line 1 column 14");
  EXPECT_EQ(error_of<Numbers>("[0,0,0,9223372036854775808,0]"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26");
  // A negative zero has no integer form and is classed as floating point, so an integer member
  // refuses it by type.
  EXPECT_EQ(error_of<Numbers>("[0,0,0,-0,0]"), "invalid type: floating point `-0.0`, expected i64 at line 1 column 9");
  EXPECT_EQ(error_of<Numbers>(R"([0,0,0,0,"1"])"), "invalid type: string \"1\", expected f64 at line 1 column 12");
}

// Has a secret as a plain member, in an optional and in a vector, so each container is tried with
// it.
struct SignIn {
  std::string user;
  base::Secret password;
  std::optional<base::Secret> code;
  std::vector<base::Secret> tokens;
};
BOOST_DESCRIBE_STRUCT(SignIn, (), (user, password, code, tokens))

// A secret is a string on the wire, escapes and all, in both directions.
TEST(Record, SecretsReadAndWriteAsStrings) {
  const std::string text = R"({"user":"u","password":"p\"w\u00e9","code":null,"tokens":["a","b"]})";
  auto read = from_text<SignIn>(text);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->password.expose(), "p\"w\xc3\xa9");
  EXPECT_FALSE(read->code);
  ASSERT_EQ(read->tokens.size(), 2u);
  EXPECT_EQ(read->tokens[1].expose(), "b");
  EXPECT_EQ(to_text(*read), R"({"user":"u","password":"p\"wé","code":null,"tokens":["a","b"]})");
  EXPECT_EQ(to_text(SignIn{"u", "pw", "123456", {}}), R"({"user":"u","password":"pw","code":"123456","tokens":[]})");
  EXPECT_EQ(error_of<SignIn>(R"({"user":"u","password":7,"tokens":[]})"),
            "invalid type: integer `7`, expected a string at line 1 column 24");
}

// In a map a repeated key replaces the earlier value, here "2" over "1", unlike a repeated record
// field, which is an error.
TEST(Record, MapsKeepTheLaterOfTwoEqualKeys) {
  auto maps = from_text<Maps>(R"({"fields":{"a":"1","b":"x","a":"2"},"sorted":{"b":2,"a":1}})");
  ASSERT_TRUE(maps);
  EXPECT_EQ(maps->fields, (std::unordered_map<std::string, std::string>{{"a", "2"}, {"b", "x"}}));
  // Only the ordered map is compared as text, with fields left empty, because an unordered_map has
  // no fixed order of keys.
  EXPECT_EQ(to_text(Maps{{}, maps->sorted}), R"({"fields":{},"sorted":{"a":1,"b":2}})");
  EXPECT_EQ(error_of<Maps>(R"({"fields":{"a":1},"sorted":{}})"),
            "invalid type: integer `1`, expected a string at line 1 column 16");
  EXPECT_EQ(error_of<Maps>(R"({"fields":[],"sorted":{}})"), "invalid type: sequence, expected a map at line 1 column 10");
}

TEST(Record, ARecordWithoutFieldsTakesAnEmptyObjectOrArray) {
  EXPECT_EQ(error_of<Empty>(R"({"x":1})"), "read");
  EXPECT_EQ(error_of<Empty>("[]"), "read");
  // The first element is already one too many, so it is placed at column 2.
  EXPECT_EQ(error_of<Empty>("[1]"), "trailing characters at line 1 column 2");
  EXPECT_EQ(to_text(Empty{}), "{}");
}

TEST(Record, NamesComeFromTheTypeOrItsTraits) {
  // The name leaves out the template arguments: "Page", not "Page<Inner>".
  EXPECT_EQ(error_of<Page<Inner>>("[]"), "invalid length 0, expected struct Page with 2 elements at line 1 column 2");
  // Elements of one array may mix the array form and the object form.
  auto page = from_text<Page<Inner>>(R"({"count":2,"results":[["a",1],{"a":"b","n":2}]})");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->results, (std::vector<Inner>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(error_of<Page<Inner>>(R"({"count":2,"results":[["a",1],{"a":"b"}]})"),
            "missing field `n` at line 1 column 39");
  // The array has the right length, yet object_only refuses it, before its first character and
  // under the name from the traits.
  EXPECT_EQ(error_of<Renamed>(R"(["x"])"), "invalid type: sequence, expected struct Claims at line 1 column 0");
  EXPECT_EQ(error_of<Renamed>(R"(7)"), "invalid type: integer `7`, expected struct Claims at line 1 column 1");
}

}  // namespace
}  // namespace base::json
