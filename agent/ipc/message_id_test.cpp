/*
 * Pins new_message_id with a scripted random source, then checks the default source for oddness
 * alone, as its values cannot be foretold.
 */
#include "ipc/message_id.hpp"

#include "base/codec/fake_random.hpp"

#include <gtest/gtest.h>

namespace ipc {
namespace {

TEST(MessageId, ReplyKeepsTheRequestIdWhateverItsParityAndDrawsNothing) {
  base::codec::FakeRandom random;
  for (std::uint32_t id : {0u, 2u, 7u, 0xFFFFFFFFu}) EXPECT_EQ(new_message_id(id, random), id);
  EXPECT_EQ(random.bytes_drawn(), 0u);
}

TEST(MessageId, FreshIdIsTwiceTheDrawPlusOneModulo2To32) {
  struct Case {
    std::uint32_t draw, id;
  };
  // The top bit of the draw is lost: 0x80000000 doubles to 2^32, wraps to 0 and gives 1, the same
  // id as draw 0.
  for (const auto& c : {Case{0, 1}, Case{1, 3}, Case{0x7FFFFFFF, 0xFFFFFFFF}, Case{0x80000000, 1},
                        Case{0xFFFFFFFF, 0xFFFFFFFF}}) {
    base::codec::FakeRandom random;
    random.push_u32(c.draw);
    EXPECT_EQ(new_message_id(std::nullopt, random), c.id) << c.draw;
  }
}

TEST(MessageId, SystemSourceGivesOddIds) {
  for (int i = 0; i < 64; ++i) EXPECT_EQ(new_message_id(std::nullopt) % 2, 1u);
}

}  // namespace
}  // namespace ipc
