// Differential tests against nlohmann/json, an independent reader: on valid
// texts both must read the same tree, and on damaged texts both must agree
// whether the text is JSON at all.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace base::json {
namespace {

// Builds random JSON trees from a seeded engine, so a failing case comes back on the next run with
// the same standard library. value() calls itself for members, and text() supplies strings and
// keys.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : random_(seed) {}

  nlohmann::json value(int depth) {
    // Past depth 6 only cases 0 to 5 can be drawn, which leaves out arrays and objects and so ends
    // the recursion.
    switch (pick(depth > 6 ? 6 : 8)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      // Shifts by 0 to 39 bits spread the numbers over many lengths; bits pushed past the 64th are
      // dropped, which is well defined for unsigned types.
      case 2: return static_cast<std::uint64_t>(random_()) << pick(40);
      case 3: return -static_cast<std::int64_t>(random_() >> pick(31));
      case 4: return std::uniform_real_distribution<double>(-1e6, 1e6)(random_) * std::pow(10.0, pick(40) - 20);
      case 5: return text();
      case 6: {
        auto array = nlohmann::json::array();
        for (int i = pick(5); i > 0; --i) array.push_back(value(depth + 1));
        return array;
      }
      default: {
        auto object = nlohmann::json::object();
        for (int i = pick(5); i > 0; --i) object[text()] = value(depth + 1);
        return object;
      }
    }
  }

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

 private:
  std::string text() {
    // Each piece is made of whole characters, so any sequence of them is valid UTF-8, which dump()
    // requires by default. Quotes, backslashes and control characters force escapes in the dumped
    // text.
    static constexpr std::string_view kPieces[] = {"a", "key", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x7f",
                                                   "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "0", "\x1f"};
    std::string out;
    for (int i = pick(6); i > 0; --i) out += kPieces[pick(std::size(kPieces))];
    return out;
  }

  std::mt19937 random_;
};

TEST(Oracle, ReadsTheSameTreeFromValidTexts) {
  Generator generator(20240601);
  for (int i = 0; i < 3000; ++i) {
    const nlohmann::json expected = generator.value(0);
    const std::string text = expected.dump(generator.pick(2) == 0 ? -1 : 2);
    auto document = parse(text);
    ASSERT_TRUE(document) << text << "\n" << document.error().message();
    std::string rewritten;
    // The tree goes back through Writer and is read by nlohmann, so the comparison covers the
    // writer as well as the reader.
    Writer(rewritten).value(document->root());
    EXPECT_EQ(nlohmann::json::parse(rewritten), expected) << text;
  }
}

TEST(Oracle, AgreesWhetherADamagedTextIsJson) {
  Generator generator(7);
  int refused = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = generator.value(0).dump();
    // One to three damages: a byte replaced, dropped or inserted.
    for (int n = 1 + generator.pick(3); n > 0 && !text.empty(); --n) {
      // The loop stops on an empty text because pick(0) would ask for the range 0 to -1, which the
      // distribution does not allow.
      const auto at = static_cast<std::size_t>(generator.pick(static_cast<int>(text.size())));
      // Besides JSON punctuation and number parts, this holds a control character, a UTF-8 lead
      // byte without its continuation and a byte that never occurs in UTF-8.
      static constexpr std::string_view kBytes = "{}[],:\"\\0123456789.eE+-tfnul \x01\xc3\xff";
      const char byte = kBytes[static_cast<std::size_t>(generator.pick(static_cast<int>(kBytes.size())))];
      switch (generator.pick(3)) {
        case 0: text[at] = byte; break;
        case 1: text.erase(at, 1); break;
        default: text.insert(at, 1, byte); break;
      }
    }
    const bool ours = parse(text).has_value();
    const bool theirs = nlohmann::json::accept(text);
    EXPECT_EQ(ours, theirs) << text;
    refused += ours ? 0 : 1;
  }
  // Keeps the test meaningful: if damage seldom broke the text, the agreement would rest almost
  // wholly on valid inputs.
  EXPECT_GT(refused, 1000);
}

}  // namespace
}  // namespace base::json
