/*
 * Tests the active-user walk in two settings. The first drives it with fake sessions and accounts,
 * checking the resulting map, the errors and the log lines. The second reads real files in a
 * temporary folder through the file session source, covering the JSON file, the utmp fallback and
 * two walks that overlap. The overlap is made without threads: an account look-up runs a hook that
 * rewrites the file and starts the second walk inside the first.
 */
#include "manager/src/platform/sessions.hpp"

#include <unistd.h>
#include <utmpx.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <utility>
#include <fstream>

#include "base/log/capture.hpp"
#include "manager/src/platform/fake/fake_accounts.hpp"
#include "manager/src/platform/fake/fake_sessions.hpp"
#include "manager/src/platform/linux/session_file.hpp"
#include "manager/src/platform/linux/test_support.hpp"

namespace manager::platform {
namespace {

using fake::FakeAccounts;
using fake::FakeSessionSource;

// Only alice and bob have accounts here, so a session with any other user name makes the look-up
// fail.
class ActiveUsersTest : public ::testing::Test {
 protected:
  ActiveUsersTest() {
    accounts_.add(1000, "alice", "HOST");
    accounts_.add(1001, "bob", "HOST");
  }
  base::log::LogCapture log_;
  FakeAccounts accounts_;
  FakeSessionSource sessions_;
};

// Each session takes a different path: 0 has no user, 1 is kept, 2 repeats alice's SID, 3 is kept
// for bob, 65536 is listening without a user, and 4 has a user but is merely connected. Two
// entries remain out of six.
TEST_F(ActiveUsersTest, KeepsActiveAndDisconnectedSessionsOncePerSid) {
  sessions_.set({
      {.id = 0, .station = "Services", .state = SessionState::Disconnected, .user = "", .domain = ""},
      {.id = 1, .station = "Console", .state = SessionState::Active, .user = "alice", .domain = "HOST"},
      {.id = 2, .station = "RDP-Tcp#0", .state = SessionState::Disconnected, .user = "alice", .domain = "HOST"},
      {.id = 3, .station = "RDP-Tcp#1", .state = SessionState::Disconnected, .user = "bob", .domain = "HOST"},
      {.id = 65536, .station = "RDP-Tcp", .state = SessionState::Listen, .user = "", .domain = ""},
      {.id = 4, .station = "RDP-Tcp#2", .state = SessionState::Connected, .user = "bob", .domain = "HOST"},
  });
  auto users = query_active_users(sessions_, accounts_);
  ASSERT_TRUE(users) << users.error().message();
  EXPECT_EQ(*users, (ActiveUserMap{{1, {.name = "alice", .domain = "HOST", .sid = FakeAccounts::sid_of(1000)}},
                                   {3, {.name = "bob", .domain = "HOST", .sid = FakeAccounts::sid_of(1001)}}}));
  // The total is logged before any filtering, so it counts the dropped sessions too.
  EXPECT_TRUE(log_.contains("DEBUG manager::platform::windows::security: Total sessions: 6"));
  EXPECT_TRUE(log_.contains("Ignoring session 0 because it is not active (WTS_CONNECTSTATE_CLASS(4))"));
  EXPECT_TRUE(log_.contains("Ignoring session 2 because it's the same sid as another session"));
  EXPECT_TRUE(log_.contains("Ignoring session 65536 because it is not active (WTS_CONNECTSTATE_CLASS(6))"));
  EXPECT_TRUE(log_.contains(
      "SESSION 1, id: 1 STATE: WTS_CONNECTSTATE_CLASS(0) stationName: Ok(\"Console\"), username: alice, domain: HOST"));
}

// The three failures are set up one after another on the same fixture, each one striking at an
// earlier step of the walk than the one before, so the setup left over from a previous case does
// not hide the new error.
TEST_F(ActiveUsersTest, FailuresEndTheWalk) {
  sessions_.set({{.id = 1, .state = SessionState::Active, .user = "alice", .domain = "HOST"},
                 {.id = 2, .state = SessionState::Active, .user = "mallory", .domain = "HOST"}});
  // A user whose account cannot be found.
  auto lookup = query_active_users(sessions_, accounts_);
  ASSERT_FALSE(lookup);
  // Alice in session 1 resolves first, yet her entry is not returned: the failure of session 2
  // replaces the whole result.
  EXPECT_EQ(lookup.error().kind, PlatformError::Kind::Other);
  EXPECT_EQ(base::Error::from(lookup.error()).diagnostic(),
            "lookup user\n\nCaused by:\n    No mapping between account names and security IDs was done. (os error "
            "1332)");

  // A failed domain query of any session, even when the others were fine.
  sessions_.fail_query(2, SessionInfoClass::DomainName, OsError::of(OsError::kAccessDenied));
  // Session 2 still names mallory, but its domain is queried before the account look-up, so the
  // query's error is the one that comes back.
  auto query = query_active_users(sessions_, accounts_);
  ASSERT_FALSE(query);
  // Win32 code 5 appears as an HRESULT: 0x80070000 with 5 in the low bits gives 0x80070005.
  EXPECT_TRUE(query.error().is_hresult(0x80070005));
  EXPECT_TRUE(log_.contains("WARN manager::platform::windows::security: WTSQuerySessionInformationW: WIN32_ERROR(5), 7"));

  // A failed listing is an error, never "nobody signed in".
  sessions_.fail_enumerate(OsError::of(OsError::kAccessDenied));
  auto listing = query_active_users(sessions_, accounts_);
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().debug(), "OsError(Error { code: HRESULT(0x80070005), message: \"Access is denied.\" })");
}

class SessionFileTest : public ::testing::Test {
 protected:
  // Each call builds a new source over the same two paths, and the fixed host name keeps the
  // expected domains independent of the machine running the test.
  std::shared_ptr<const SessionSource> source() {
    return make_file_session_source({.sessions_file = dir_.path() / kSessionsFile,
                                     .utmp_file = dir_.path() / "utmp",
                                     .host_name = [] { return std::optional<std::string>("HOST"); }});
  }
  void write(const std::filesystem::path& path, std::string_view text) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a source reads it. An existing file is replaced, not appended to.
    std::ofstream(path, std::ios::binary) << text;
  }
  testing::TempDir dir_;
};

TEST_F(SessionFileTest, ReadsTheStandInFile) {
  // The entries leave out different fields to show the defaults: a missing state reads as Active,
  // a missing station or user as empty text.
  write(dir_.path() / kSessionsFile,
        R"({"sessions": [{"id": 1, "station": "Console", "user": "alice"},
                         {"id": 7, "state": 4, "user": "bob", "domain": "CORP"}, {"id": 0}]})");
  auto sessions = source();
  auto listed = sessions->enumerate();
  ASSERT_TRUE(listed) << listed.error().message();
  // The listing keeps the order of the file, 1, 7, 0, and is not sorted by id.
  EXPECT_EQ(*listed, (std::vector<SessionEntry>{{.id = 1, .station = "Console", .state = SessionState::Active},
                                                {.id = 7, .station = "", .state = SessionState::Disconnected},
                                                {.id = 0, .station = "", .state = SessionState::Active}}));
  EXPECT_EQ(sessions->query(1, SessionInfoClass::DomainName), "HOST") << "the host name by default";
  EXPECT_EQ(sessions->query(7, SessionInfoClass::UserName), "bob");
  EXPECT_EQ(sessions->query(7, SessionInfoClass::DomainName), "CORP");
  EXPECT_EQ(sessions->query(0, SessionInfoClass::UserName), "");
  // An id that is not in the file is an error, unlike session 0 above, which exists and merely has
  // no user.
  EXPECT_FALSE(sessions->query(9, SessionInfoClass::UserName));
}

TEST_F(SessionFileTest, UnreadableFileIsAnErrorAndNoFileFallsBackToUtmp) {
  // The id has no default: an entry without one makes the whole listing fail instead of being
  // skipped.
  write(dir_.path() / kSessionsFile, R"({"sessions": [{"station": "Console"}]})");
  auto broken = source()->enumerate();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, OsError::kInvalidData);
  EXPECT_NE(broken.error().text.find("missing field `id`"), std::string::npos) << broken.error().text;

  std::filesystem::remove(dir_.path() / kSessionsFile);
  // No utmp either: nobody has logged in.
  auto none = source()->enumerate();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A live login and a dead one.
  std::string records;
  // Appends one record as the raw bytes of the struct, the layout in which utmp files hold them.
  // The struct is zeroed first, so unset fields and the rest of short names are NUL.
  auto add = [&records](short type, pid_t pid, const char* line, const char* user, int session) {
    struct utmpx r {};
    r.ut_type = type;
    r.ut_pid = pid;
    std::strncpy(r.ut_line, line, sizeof r.ut_line);
    std::strncpy(r.ut_user, user, sizeof r.ut_user);
    r.ut_session = session;
    records.append(reinterpret_cast<const char*>(&r), sizeof r);
  };
  // The test's own process id stands for a login that is certainly alive during the test.
  add(USER_PROCESS, ::getpid(), "pts/3", "alice", 42);
  // This process id lies far above the highest one Linux hands out, so no such process can exist
  // and the record counts as dead.
  add(USER_PROCESS, 0x7ffffff0, "pts/4", "bob", 43);
  // The process is alive, but the record type is not a user's login, so it must be left out as
  // well.
  add(LOGIN_PROCESS, ::getpid(), "tty1", "LOGIN", 44);
  write(dir_.path() / "utmp", records);
  auto sessions = source();
  auto listed = sessions->enumerate();
  ASSERT_TRUE(listed) << listed.error().message();
  // The session id comes from ut_session and the station from ut_line; the process id only decides
  // whether the record counts.
  EXPECT_EQ(*listed, (std::vector<SessionEntry>{{.id = 42, .station = "pts/3", .state = SessionState::Active}}));
  EXPECT_EQ(sessions->query(42, SessionInfoClass::UserName), "alice");
  EXPECT_EQ(sessions->query(42, SessionInfoClass::DomainName), "HOST");
}

// The accounts of the fixture, running `during_lookup` inside the first
// account look-up: the moment between one session's queries and the next's.
class InterruptedAccounts final : public Accounts {
 public:
  // Keeps a reference, so the wrapped accounts must outlive this object.
  explicit InterruptedAccounts(const Accounts& accounts) : accounts_(accounts) {}

  base::Result<OsUser, OsError> sid_to_account(std::string_view sid) const override {
    return accounts_.sid_to_account(sid);
  }
  base::Result<OsUser, OsError> account_to_sid(std::string_view name, std::string_view domain) const override {
    // The hook is taken out before it runs. The walk it starts looks up accounts through this same
    // object, and would otherwise run the hook again without end.
    if (auto run = std::exchange(during_lookup, nullptr)) run();
    return accounts_.account_to_sid(name, domain);
  }
  std::optional<std::string> uid_to_sid(std::uint32_t uid) const override { return accounts_.uid_to_sid(uid); }

  // Mutable because the const look-up has to clear it.
  mutable std::function<void()> during_lookup;

 private:
  const Accounts& accounts_;
};

// A walk that runs while another lists the sessions anew (a logon handled
// beside the start-up pass) answers the first walk's queries from neither
// that walk's listing nor a mix: each walk keeps its own.
TEST_F(SessionFileTest, EachWalkQueriesTheSessionsItListed) {
  FakeAccounts known;
  known.add(1000, "alice", "HOST");
  known.add(1001, "bob", "HOST");
  known.add(1002, "carol", "HOST");
  InterruptedAccounts accounts(known);
  write(dir_.path() / kSessionsFile, R"({"sessions": [{"id": 1, "user": "alice"}, {"id": 2, "user": "bob"}]})");
  auto sessions = source();

  // Holds an empty map only until the hook assigns the inner walk's result; if the hook never ran,
  // the last comparison would fail.
  base::Result<ActiveUserMap, PlatformError> inner = ActiveUserMap{};
  accounts.during_lookup = [&] {
    // Bob signs out and Carol signs in between the first walk's queries.
    write(dir_.path() / kSessionsFile, R"({"sessions": [{"id": 3, "user": "carol"}]})");
    inner = query_active_users(*sessions, accounts);
  };
  // The hook fires while alice is being looked up, after session 1's queries and before session
  // 2's. By then the file holds only session 3, so a query for session 2 against the new contents
  // could not find bob.
  auto outer = query_active_users(*sessions, accounts);
  ASSERT_TRUE(outer) << base::Error::from(outer.error()).diagnostic();
  EXPECT_EQ(*outer, (ActiveUserMap{{1, {.name = "alice", .domain = "HOST", .sid = FakeAccounts::sid_of(1000)}},
                                   {2, {.name = "bob", .domain = "HOST", .sid = FakeAccounts::sid_of(1001)}}}));
  ASSERT_TRUE(inner) << base::Error::from(inner.error()).diagnostic();
  // The inner walk, started after the rewrite, sees only the new session, although both walks
  // share one source object.
  EXPECT_EQ(*inner, (ActiveUserMap{{3, {.name = "carol", .domain = "HOST", .sid = FakeAccounts::sid_of(1002)}}}));
}

}  // namespace
}  // namespace manager::platform
