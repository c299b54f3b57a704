// The metadata report beside every tenancy: when it posts, what it logs.

#include "manager/src/tenancies/metadata_loop.hpp"

#include <gtest/gtest.h>

#include "manager/src/tenancies/test_fixture.hpp"

namespace manager::tenancies {
namespace {

using testing::kAlice;
using testing::kUuid;
using testing::TenancyTest;

class MetadataLoopTest : public TenancyTest {};

TEST_F(MetadataLoopTest, MetadataIsPostedEveryTwelveHoursStartingTwelveHoursIn) {
  store_session(kAlice.sid);
  TenancyHandle handle = add(kAlice);
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(std::chrono::seconds(43199));
  sync(handle);
  EXPECT_TRUE(server_.requests_to(fake_mg::paths::kDevices).empty());

  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(server_.wait_for_requests(1));
  ASSERT_TRUE(eventually([&] { return !lines_with("metadata succeeded").empty(); }));
  EXPECT_EQ(lines_with("metadata succeeded").at(0),
            "DEBUG manager::tenancies::tenancy_handle: metadata succeeded DeviceResponse { uuid: \"" +
                std::string(kUuid) + "\" }");

  // A refusal is logged; the next turn comes twelve hours after this one.
  server_.on("POST", std::string(fake_mg::paths::kDevices), fake_mg::Reply::json("{}", 403));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(std::chrono::seconds(43200));
  ASSERT_TRUE(eventually([&] { return !lines_with("Error sending metadata").empty(); }));
  EXPECT_EQ(lines_with("Error sending metadata").at(0),
            " WARN manager::tenancies::tenancy_handle: Error sending metadata Forbidden");
  EXPECT_EQ(server_.requests_to(fake_mg::paths::kDevices).size(), 2u);
}

TEST_F(MetadataLoopTest, ALoggedOutTenancyPostsNothingAndLogsNothing) {
  TenancyHandle handle = add(kAlice);
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(std::chrono::seconds(43200));
  // The loop logs the tenancy out, which is visible as its command.
  ASSERT_TRUE(eventually([&] { return !lines_with("Message: LogOut(Server)").empty(); }));
  sync(handle);
  EXPECT_TRUE(lines_with("metadata").empty());
  EXPECT_TRUE(server_.requests_to(fake_mg::paths::kDevices).empty());
}

}  // namespace
}  // namespace manager::tenancies
