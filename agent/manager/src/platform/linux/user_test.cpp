/*
 * Checks the account and SID translation against the real passwd database of the test machine,
 * with the machine id and host name replaced by fixed ones. The fixture writes a machine-id file
 * and works out the SID prefix, from which the tests build expected SIDs by appending a uid. Log
 * captures check which failures stay silent and which are reported. A separate test without the
 * fixture covers a machine whose id is unusable, and the last one covers the text forms of OsUser.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/codec/diagnostic.hpp"
#include "base/log/capture.hpp"
#include "manager/src/platform/linux/linux_accounts.hpp"
#include "manager/src/platform/linux/test_support.hpp"
#include "manager/src/platform/sid.hpp"

namespace manager::platform {
namespace {

// The trailing newline is deliberate: the parser gets the text as it stands in the file, line end
// included.
constexpr std::string_view kMachineId = "3d1219c7c4c5404aaa1f6d2a48adfda4\n";
// The tests expect the passwd database to map this uid to "nobody", and uid 0 to "root".
constexpr std::uint32_t kNobody = 65534;
// Far above any uid a test machine hands out.
constexpr std::uint32_t kNoSuchUid = 3999999999u;

class LinuxAccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_.path() / "machine-id") << kMachineId;
    // The missing file comes first, so every test here also depends on the search going on to the
    // next candidate.
    accounts_ = make_linux_accounts(
        {.machine_id_files = {dir_.path() / "missing", dir_.path() / "machine-id"}, .host_name = [] {
           return std::optional<std::string>("TESTHOST");
         }});
    // The SID of uid 0 ends in a single "0", so dropping one character leaves the prefix with its
    // final dash, ready for another uid.
    prefix_ = local_account_sid(*machine_sid_authorities(kMachineId), 0).to_string();
    prefix_.pop_back();  // "S-1-5-21-A-B-C-"
  }

  std::string sid(std::uint32_t uid) const { return prefix_ + std::to_string(uid); }

  testing::TempDir dir_{"mg-accounts"};
  std::shared_ptr<const Accounts> accounts_;
  std::string prefix_;
};

TEST_F(LinuxAccountsTest, SidToAccount) {
  auto root = accounts_->sid_to_account(sid(0));
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(*root, (OsUser{.name = "root", .domain = "TESTHOST", .sid = sid(0)}));

  auto nobody = accounts_->sid_to_account(sid(kNobody));
  ASSERT_TRUE(nobody);
  EXPECT_EQ(nobody->name, "nobody");

  // The result carries the canonical form, not the caller's text.
  std::string padded = sid(0);
  // The last number becomes "0000" and the leading letter lower case. Both must still parse, and
  // the answer must be spelled like sid(0).
  padded.insert(prefix_.size(), "000");
  auto canonical = accounts_->sid_to_account("s" + padded.substr(1));
  ASSERT_TRUE(canonical);
  EXPECT_EQ(canonical->sid, sid(0));

  auto system = accounts_->sid_to_account("S-1-5-18");
  ASSERT_TRUE(system);
  EXPECT_EQ(*system, (OsUser{.name = "SYSTEM", .domain = "NT AUTHORITY", .sid = "S-1-5-18"}));
}

TEST_F(LinuxAccountsTest, SidToAccountFailures) {
  // Set up before the lookups, so the check at the end proves that neither malformed nor unmapped
  // SIDs write to the log.
  base::log::LogCapture capture;
  const struct {
    std::string sid;
    std::uint32_t code;
  } cases[] = {
      {prefix_ + "x", OsError::kInvalidSid},
      {"S-1-5-21-a-1", OsError::kInvalidSid},
      {"", OsError::kInvalidSid},
      {sid(kNoSuchUid), OsError::kNoneMapped},                  // a deleted account
      {"S-1-5-21-1-2-3-0", OsError::kNoneMapped},               // another machine's
      {prefix_ + "0-1", OsError::kNoneMapped},                  // one sub-authority too many
      {"S-1-5-32-544", OsError::kNoneMapped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sid);
    auto user = accounts_->sid_to_account(c.sid);
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().code, c.code);
  }
  EXPECT_EQ(accounts_->sid_to_account("S-1-5-21-a-1").error().message(),
            "The security ID structure is invalid. (os error 1337)");
  EXPECT_EQ(accounts_->sid_to_account(sid(kNoSuchUid)).error().message(),
            "No mapping between account names and security IDs was done. (os error 1332)");
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(LinuxAccountsTest, AccountToSid) {
  base::log::LogCapture capture;
  auto root = accounts_->account_to_sid("root", "testhost");
  ASSERT_TRUE(root);
  // The caller's name and domain come back unchanged.
  EXPECT_EQ(*root, (OsUser{.name = "root", .domain = "testhost", .sid = sid(0)}));
  // An empty domain is accepted as this machine.
  EXPECT_EQ(accounts_->account_to_sid("nobody", "")->sid, sid(kNobody));
  EXPECT_EQ(accounts_->account_to_sid("system", "nt authority")->sid, "S-1-5-18");

  // One case for each way to miss: an unknown name, a foreign domain, and a real local account
  // under the system's domain, which holds SYSTEM alone.
  for (auto [name, domain] : {std::pair{"no-such-user-mg", "TESTHOST"}, std::pair{"root", "OTHERHOST"},
                              std::pair{"root", "NT AUTHORITY"}}) {
    SCOPED_TRACE(std::string(domain) + "\\" + name);
    auto user = accounts_->account_to_sid(name, domain);
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().code, OsError::kNoneMapped);
  }
  EXPECT_TRUE(capture.lines().empty());
}

// No account has the second uid, yet it gets a SID: the conversion is plain composition and does
// not consult the passwd database.
TEST_F(LinuxAccountsTest, UidToSidDoesNotAskForTheAccount) {
  EXPECT_EQ(accounts_->uid_to_sid(0), sid(0));
  EXPECT_EQ(accounts_->uid_to_sid(kNoSuchUid), sid(kNoSuchUid));
}

TEST(LinuxAccountsNoMachineIdTest, LocalAccountsHaveNoSid) {
  // The capture must exist before the first lookup, because the warning about the machine id is
  // written just once per accounts object.
  base::log::LogCapture capture;
  testing::TempDir dir("mg-accounts");
  std::ofstream(dir.path() / "machine-id") << "uninitialized\n";
  auto accounts = make_linux_accounts(
      {.machine_id_files = {dir.path() / "machine-id"}, .host_name = [] { return std::optional<std::string>("H"); }});
  EXPECT_EQ(accounts->uid_to_sid(0), std::nullopt);
  // Without a machine prefix no local SID can match, so this is an unmapped SID and not a general
  // failure.
  EXPECT_EQ(accounts->sid_to_account("S-1-5-21-1-2-3-0").error().code, OsError::kNoneMapped);
  EXPECT_EQ(accounts->sid_to_account("S-1-5-18")->name, "SYSTEM");

  // Here the account is found first and the SID fails afterwards, hence kGenFailure. A name that
  // does not exist would still give kNoneMapped.
  auto root = accounts->account_to_sid("root", "H");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().code, OsError::kGenFailure);
  EXPECT_TRUE(capture.contains("ERROR manager::platform::user: LookupAccountNameW failed: "));
  EXPECT_TRUE(capture.contains(" WARN manager::platform::user: No machine id found; local accounts have no SID"));
}

TEST(OsUserTest, TextForms) {
  const OsUser user{.name = "alice", .domain = "WORKGROUP", .sid = "S-1-5-21-1-2-3-1000"};
  // The display form puts the name before the domain, while the diagnostic form shows all three
  // fields with quotes.
  EXPECT_EQ(user.display(), "alice@WORKGROUP");
  EXPECT_EQ(base::codec::diagnostic(user),
            "OsUser { name: \"alice\", domain: \"WORKGROUP\", sid: \"S-1-5-21-1-2-3-1000\" }");
}

}  // namespace
}  // namespace manager::platform
