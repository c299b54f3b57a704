// A secret's text does not stay in memory after the value has ended.

#include "base/secret/secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <new>
#include <span>
#include <string>
#include <string_view>

namespace base {
namespace {

constexpr std::string_view kShort = "hunter2";  // kept inside the object itself

bool holds(std::span<const std::byte> bytes, std::string_view text) {
  const auto* begin = reinterpret_cast<const char*>(bytes.data());
  return std::string_view(begin, bytes.size()).find(text) != std::string_view::npos;
}

// Where a Secret lives, read as bytes after it has ended.
struct Storage {
  alignas(Secret) std::array<std::byte, sizeof(Secret)> bytes{};
  Secret* make(std::string_view text) { return new (bytes.data()) Secret(std::string(text)); }
};

TEST(SecretTest, AnEndedSecretLeavesNoShortTextInItsObject) {
  Storage storage;
  Secret* secret = storage.make(kShort);
  ASSERT_TRUE(holds(storage.bytes, kShort)) << "the text is not kept inside the object: the test shows nothing";
  secret->~Secret();
  EXPECT_FALSE(holds(storage.bytes, kShort));

  // Moving copies a short text: the source's copy goes when the source ends.
  Storage source;
  Secret* moved_from = source.make(kShort);
  const Secret moved_to(std::move(*moved_from));
  moved_from->~Secret();
  EXPECT_FALSE(holds(source.bytes, kShort));
  EXPECT_EQ(moved_to.expose(), kShort);

  // So does assigning a shorter text over it (which alone would leave the
  // old text's tail).
  Storage assigned;
  Secret* target = assigned.make(kShort);
  *target = Secret(std::string("x"));
  EXPECT_FALSE(holds(assigned.bytes, kShort.substr(2)));
  target->~Secret();
}

TEST(SecretTest, WipingATextClearsItsWholeBuffer) {
  std::string text(200, 'k');
  text.resize(10);  // the bytes past the length still hold the longer text
  const char* buffer = text.data();
  const std::size_t capacity = text.capacity();
  wipe_string(text);
  EXPECT_TRUE(text.empty());
  ASSERT_EQ(text.data(), buffer) << "the buffer was given back: nothing left to look at";
  EXPECT_TRUE(std::all_of(buffer, buffer + capacity, [](char c) { return c == '\0'; }));
}

}  // namespace
}  // namespace base
