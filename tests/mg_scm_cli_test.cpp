// The command line of mg-scm, as scripts use it: a `serve` process in a
// temporary folder, the other forms run against it, and a tiny service.

#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using tests::support::Environment;
using tests::support::Outcome;
using tests::support::run;
using tests::support::ScmServe;
using tests::support::TempDir;

// The test's own environment, without a manager of its own.
Environment without_manager() { return Environment::inherited().unset("MG_SCM_SOCKET"); }

// Runs a fresh `serve` process in a folder of its own for each test, so services registered by one
// test are unknown to the next. The helpers below go through serve_ without checking it, which is
// why SetUp has to establish it first.
class MgScmCli : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
    // MG_SCM_SOCKET is taken out of the environment, so a manager that the caller's shell points
    // at has no part in the test.
    serve_ = ScmServe::start(MG_SCM, dir_, without_manager());
    // Fatal on purpose: after a fatal failure in SetUp, GoogleTest skips the test body, and scm()
    // would otherwise dereference an empty optional.
    ASSERT_TRUE(serve_);
    socket_ = serve_->socket();
  }

  Outcome scm(std::vector<std::string> args) { return serve_->scm(args); }

  // Waits (bounded) until the first line of `query NAME` starts with `prefix`.
  bool wait_for(const std::string& name, const std::string& prefix) { return serve_->wait_for_state(name, prefix); }

  std::vector<std::string> serve_log() const { return serve_->log(); }

  // Declared before serve_ and so destroyed after it: the folder is still there while the ScmServe
  // object goes away.
  TempDir temp_{"mg-scm-cli"};
  std::filesystem::path dir_;
  // Empty until SetUp has started the process, and still empty if that start failed.
  std::optional<ScmServe> serve_;
  std::string socket_;
};

// Fails with the Windows error code on standard error.
::testing::Matcher<const Outcome&> FailsWith(int code) {
  // The exit code must be exactly 1, but the message is matched just up to the colon after the
  // number. That colon matters: FailsWith(2) wants "error 2: " and does not accept "error 21: ".
  // Standard output is left unchecked.
  return AllOf(::testing::Field(&Outcome::exit_code, 1),
               ::testing::Field(&Outcome::err, StartsWith("mg-scm: error " + std::to_string(code) + ": ")));
}

::testing::Matcher<const Outcome&> Succeeds(const std::string& out = "") {
  // All three fields are compared whole. With the default argument the command must print nothing,
  // so `list` matched by Succeeds() means that no service is registered.
  return AllOf(::testing::Field(&Outcome::exit_code, 0), ::testing::Field(&Outcome::out, out),
               ::testing::Field(&Outcome::err, ""));
}

// One long sequence in which each step depends on the state left by the steps before it, so the
// order of the lines is part of the test. The numbers are Windows error codes: 1073 for a name
// already taken, 1060 for an unknown one, 1062 for not running, 1056 for already running, 1052 for
// a control not accepted, 1072 for marked for deletion.
TEST_F(MgScmCli, DrivesAServiceThroughItsLife) {
  EXPECT_THAT(scm({"create", "svc", MG_SCM_TEST_SERVICE}), Succeeds());
  EXPECT_THAT(scm({"create", "svc", MG_SCM_TEST_SERVICE}), FailsWith(1073));
  // "exit=-" stands for a service that has not ended a run yet; after the stop further down the
  // same field reads 0.
  EXPECT_THAT(scm({"query", "svc"}), Succeeds("state=STOPPED exit=-\n"));
  const auto missing = scm({"query", "nothing"});
  EXPECT_THAT(missing, FailsWith(1060));
  EXPECT_EQ(missing.err, "mg-scm: error 1060: The specified service does not exist as an installed service.\n");
  EXPECT_THAT(scm({"stop", "svc"}), FailsWith(1062));

  EXPECT_THAT(scm({"start", "svc"}), Succeeds());
  EXPECT_THAT(scm({"start", "svc"}), FailsWith(1056));
  // A successful `start` is not taken as proof that the service runs, so the test waits. The wait
  // is fatal because the exact status compared next holds for a running service.
  ASSERT_TRUE(wait_for("svc", "state=RUNNING"));
  // In Windows terms: type 0x10 is a process of its own, state 4 is running, and accepts 0x01
  // means that stop is the one control group it takes. The last of these decides the refusal of
  // control 2 below.
  EXPECT_THAT(scm({"query", "svc"}),
              Succeeds("state=RUNNING exit=-\n"
                       "status type=0x10 state=4 accepts=0x01 win32=0 specific=0 checkpoint=0 wait=0\n"));
  // What `control` prints is the code returned for the control, apart from its own success.
  // Control 200, in the range left to services, yields 120 (not implemented), yet the command
  // itself exits with 0.
  EXPECT_THAT(scm({"control", "svc", "4"}), Succeeds("0\n"));
  EXPECT_THAT(scm({"control", "svc", "200"}), Succeeds("120\n"));
  // Control 2 is pause. The service accepts no pause, so here the command itself fails instead of
  // printing a code.
  EXPECT_THAT(scm({"control", "svc", "2"}), FailsWith(1052));
  // Matched up to "pid=" because the process id differs from run to run.
  EXPECT_THAT(scm({"list"}).out, StartsWith("svc\tstate=RUNNING exit=- type=0x10 pid="));

  EXPECT_THAT(scm({"stop", "svc"}), Succeeds());
  ASSERT_TRUE(wait_for("svc", "state=STOPPED"));
  // A prefix is enough here: what may follow the first line is left open. The exit code is now 0
  // instead of "-", since a run has ended.
  EXPECT_THAT(scm({"query", "svc"}).out, StartsWith("state=STOPPED exit=0\n"));
  EXPECT_THAT(scm({"stop", "svc"}), FailsWith(1062));

  // Deleting a running service: it stays until it stops, refusing to open.
  EXPECT_THAT(scm({"start", "svc"}), Succeeds());
  ASSERT_TRUE(wait_for("svc", "state=RUNNING"));
  // The deletion succeeds although the service runs, but it just marks the service. From here on
  // delete, stop and create by that name all fail with 1072.
  EXPECT_THAT(scm({"delete", "svc"}), Succeeds());
  EXPECT_THAT(scm({"delete", "svc"}), FailsWith(1072));
  EXPECT_THAT(scm({"stop", "svc"}), FailsWith(1072));
  // `list` still shows the marked service, although the commands that name it are refused.
  EXPECT_THAT(scm({"list"}).out, HasSubstr("marked_for_delete=yes\n"));
  // The name stays taken while the marked service exists, and the error is 1072, not the 1073 of
  // an ordinary duplicate.
  EXPECT_THAT(scm({"create", "svc", MG_SCM_TEST_SERVICE}), FailsWith(1072));
}

// The counterpart of deleting a running service: with no process to wait for, the name is unknown
// right after the delete, with no wait in between.
TEST_F(MgScmCli, StoppedServiceGoesAtOnceWhenDeleted) {
  ASSERT_THAT(scm({"create", "gone", MG_SCM_TEST_SERVICE}), Succeeds());
  EXPECT_THAT(scm({"delete", "gone"}), Succeeds());
  EXPECT_THAT(scm({"query", "gone"}), FailsWith(1060));
  EXPECT_THAT(scm({"list"}), Succeeds());
}

// A driver has no process here: `start` looks for its file and the state changes at once, so the
// test needs no wait_for. `create` accepts a path that does not exist yet, and the missing file
// shows up at `start` as error 2, file not found.
TEST_F(MgScmCli, KernelDriverNeedsItsFile) {
  const auto driver = (dir_ / "ostra_wfp.sys").string();
  ASSERT_THAT(scm({"create", "--kernel-driver", "MarrowgateFirewall", driver}), Succeeds());
  EXPECT_THAT(scm({"start", "MarrowgateFirewall"}), FailsWith(2));
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the next `start`. Its content is plain text, which shows that the start asks for no real
  // driver image.
  std::ofstream(driver) << "driver";
  EXPECT_THAT(scm({"start", "MarrowgateFirewall"}), Succeeds());
  // Compared whole, so a running driver has no second "status" line as a service has.
  EXPECT_THAT(scm({"query", "MarrowgateFirewall"}), Succeeds("state=RUNNING exit=-\n"));
  EXPECT_THAT(scm({"stop", "MarrowgateFirewall"}), Succeeds());
  // Type 0x01 is a kernel driver. Both the process id and the exit code stay "-", even after a
  // start and a stop.
  EXPECT_THAT(scm({"list"}), Succeeds("MarrowgateFirewall\tstate=STOPPED exit=- type=0x01 pid=- marked_for_delete=no\n"));
}

// A usage error: one line that says what was wrong, then the forms.
::testing::Matcher<const Outcome&> RefusedAs(const std::string& wrong) {
  // Exit code 2 sets a mistake in the command line apart from the 1 of a manager's error. The
  // newline right after `wrong` makes it match the whole first line, while the usage is checked by
  // its first line alone.
  return AllOf(::testing::Field(&Outcome::exit_code, 2), ::testing::Field(&Outcome::out, ""),
               ::testing::Field(&Outcome::err, StartsWith("mg-scm: " + wrong + "\nusage: mg-scm serve\n")));
}

// Malformed command lines and help, each as `mg-scm` with and without a
// manager meets it: nothing reaches the manager.
struct Refusal {
  std::vector<std::string> args;
  // The message without its "mg-scm: " prefix, which RefusedAs adds.
  std::string wrong;
};
// Used twice, with a manager running and with none named, and expected to read the same both
// times. The messages count the arguments after the command, with a singular for one; `create`
// gives its form without a count, as it takes any number of program arguments.
const std::vector<Refusal> kRefusals = {
    {{"bogus"}, "no command \"bogus\""},
    {{"start"}, "start takes NAME, not 0 arguments"},
    {{"query"}, "query takes NAME, not 0 arguments"},
    {{"stop", "a", "b"}, "stop takes NAME, not 2 arguments"},
    {{"control", "svc", "four"}, "control's CODE is a number, not \"four\""},
    {{"control", "svc"}, "control takes NAME CODE, not 1 argument"},
    {{"create", "only-a-name"}, "create takes [--kernel-driver] NAME PATH [ARG...]"},
    {{"create", "--kernel-driver", "svc"}, "create takes [--kernel-driver] NAME PATH [ARG...]"},
    {{"serve", "extra"}, "serve takes no arguments, not 1 argument"},
    {{"list", "extra"}, "list takes no arguments, not 1 argument"},
};
// Help asked for alone, right after a command, and in the places where a NAME, CODE or PATH would
// stand. No entry puts it after the PATH of `create`, because from there on it belongs to the
// program.
const std::vector<std::vector<std::string>> kHelp = {
    {"--help"}, {"-h"}, {"help"}, {"start", "--help"}, {"query", "-h"}, {"control", "svc", "--help"},
    {"create", "--help"}, {"create", "svc", "-h"}, {"create", "--kernel-driver", "svc", "--help"}, {"list", "--help"}};

TEST_F(MgScmCli, RefusesMalformedCommandLines) {
  for (const Refusal& refusal : kRefusals) {
    EXPECT_THAT(scm(refusal.args), RefusedAs(refusal.wrong)) << ::testing::PrintToString(refusal.args);
  }
}

// Taken as data, {"create", "svc", "-h"} would register a service whose program is "-h". So
// besides the usage text, the test checks that the manager's list is still empty afterwards.
TEST_F(MgScmCli, HelpAfterACommandIsHelpNotAName) {
  for (const std::vector<std::string>& args : kHelp) {
    const auto outcome = scm(args);
    EXPECT_EQ(outcome.exit_code, 0) << ::testing::PrintToString(args);
    EXPECT_THAT(outcome.out, StartsWith("usage: mg-scm serve\n")) << ::testing::PrintToString(args);
  }
  EXPECT_THAT(scm({"list"}), Succeeds()) << "a help asked for registered a service";
  // The program's own arguments are the program's, --help among them.
  EXPECT_THAT(scm({"create", "svc", MG_SCM_TEST_SERVICE, "--help"}), Succeeds());
  // Proof that the line above registered the service instead of printing help.
  EXPECT_THAT(scm({"list"}).out, StartsWith("svc\t"));
}

// Another account, whether the socket's mode keeps it out or the manager
// turns it away, is told that it may not use the manager, not that nothing
// serves the socket.
TEST_F(MgScmCli, AnotherAccountIsToldItMayNotUseTheManager) {
  // Changing to another user id with setpriv takes root, so the test is skipped for anyone else.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: mg-scm runs as another account";
  // Opens the folder for reading and passing through. Otherwise the other account could fail at
  // the folder already, and the two socket modes below would not be told apart.
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
  // With mode 0600 the system refuses the connection; with 0777 the connection is made and the
  // manager itself has to turn the account away. Both must end in the same message.
  const struct {
    std::filesystem::perms mode;
    const char* keeps_out;
  } cases[] = {{std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, "the socket's mode"},
               {std::filesystem::perms::all, "the manager"}};
  for (const auto& c : cases) {
    std::filesystem::permissions(socket_, c.mode);
    // Started directly instead of through scm(), since the command has to run under another user
    // id. --clear-groups drops root's supplementary groups, which could otherwise still grant
    // access.
    const auto outcome = run("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "--", MG_SCM, "list"},
                             without_manager().set("MG_SCM_SOCKET", socket_));
    EXPECT_EQ(outcome.exit_code, 1) << c.keeps_out;
    EXPECT_EQ(outcome.err, "mg-scm: error 5: Access is denied. (this account may not use the manager at " + socket_ +
                               ", the socket that MG_SCM_SOCKET names: only the account that runs `mg-scm serve` "
                               "and root may)\n")
        << c.keeps_out;
  }
}

// Takes the running manager from MgScmCli and the signal to send it as the parameter.
class MgScmServeSignal : public MgScmCli, public ::testing::WithParamInterface<int> {};

TEST_P(MgScmServeSignal, StopsEveryServiceAndExits) {
  ASSERT_THAT(scm({"create", "a", MG_SCM_TEST_SERVICE}), Succeeds());
  // This service ends with code 4 and the other with 0, so the two log lines below show that each
  // service's own code was collected.
  ASSERT_THAT(scm({"create", "b", MG_SCM_TEST_SERVICE, "--exit-in-service", "--exit-code", "4"}), Succeeds());
  ASSERT_THAT(scm({"start", "a"}), Succeeds());
  ASSERT_THAT(scm({"start", "b"}), Succeeds());
  // Both must be running before the signal, so that the shutdown meets live services and not ones
  // still starting.
  ASSERT_TRUE(wait_for("a", "state=RUNNING"));
  ASSERT_TRUE(wait_for("b", "state=RUNNING"));

  ASSERT_TRUE(serve_->signal(GetParam()));
  // The log is read after this wait, when the manager has finished. An exit code of 0 shows that
  // it ended in an orderly way.
  EXPECT_EQ(serve_->wait(), 0);
  EXPECT_THAT(serve_log(), Contains("mg-scm: a exited with code 0"));
  EXPECT_THAT(serve_log(), Contains("mg-scm: b exited with code 4"));
  // Both services ended when asked to; the manager did not have to kill one.
  EXPECT_THAT(serve_log(), Not(Contains(HasSubstr("killing"))));
  EXPECT_FALSE(std::filesystem::exists(socket_)) << "the socket goes with the manager";
  // The client still has the path of the socket, now without a listener, and reports 1722, the RPC
  // server being unavailable.
  EXPECT_THAT(scm({"list"}), FailsWith(1722));
}

// SIGINT is what a terminal sends on Ctrl-C; both signals must lead to the same orderly end.
INSTANTIATE_TEST_SUITE_P(SigtermAndCtrlC, MgScmServeSignal, ::testing::Values(SIGTERM, SIGINT));

// Runs the service program directly, with no manager to connect to. Error 1063 is what Windows
// gives a service process started from a console.
TEST(MgScmWithoutManager, ServiceStartedByHandFailsLikeOnWindows) {
  const auto outcome = run(MG_SCM_TEST_SERVICE, {}, without_manager());
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.err, "Error: The service process could not connect to the service controller. (os error 1063)\n");
}

// Well-formed commands, `serve` among them, stop at the missing variable. The exit code is 2 as
// for a usage error, but the text is compared whole, so no usage may follow it.
TEST(MgScmWithoutManager, SaysThatNoSocketIsNamed) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"list"}, {"query", "svc"}, {"start", "svc"}, {"control", "svc", "4"}, {"create", "svc", "/bin/true"},
           {"serve"}}) {
    const auto outcome = run(MG_SCM, args, without_manager());
    EXPECT_EQ(outcome.exit_code, 2) << args[0];
    EXPECT_EQ(outcome.err, "mg-scm: MG_SCM_SOCKET is not set: it names the socket that `mg-scm serve` listens on\n")
        << args[0];
    EXPECT_EQ(outcome.out, "") << args[0];
  }
}

// The same table as with a manager. As MG_SCM_SOCKET is unset, a program that looked for the
// socket first would complain about the variable instead of the mistake.
TEST(MgScmWithoutManager, MistakesAreToldBeforeAnythingElse) {
  for (const Refusal& refusal : kRefusals) {
    EXPECT_THAT(run(MG_SCM, refusal.args, without_manager()), RefusedAs(refusal.wrong))
        << ::testing::PrintToString(refusal.args);
  }
  EXPECT_THAT(run(MG_SCM, {}, without_manager()), RefusedAs("no command"));
}

// Help must work before anything is set up: the unset MG_SCM_SOCKET is not even mentioned on
// standard error.
TEST(MgScmWithoutManager, HelpGoesToStandardOutput) {
  for (const std::vector<std::string>& args : kHelp) {
    const auto outcome = run(MG_SCM, args, without_manager());
    EXPECT_EQ(outcome.exit_code, 0) << ::testing::PrintToString(args);
    EXPECT_THAT(outcome.out, StartsWith("usage: mg-scm serve\n")) << ::testing::PrintToString(args);
    EXPECT_EQ(outcome.err, "") << ::testing::PrintToString(args);
  }
}

// The help names the variable every form depends on and says what each
// form does.
TEST(MgScmWithoutManager, HelpSaysWhatEachFormDoes) {
  const std::string help = run(MG_SCM, {"--help"}, without_manager()).out;
  EXPECT_THAT(help, HasSubstr("\nEvery form reaches the manager through the socket that MG_SCM_SOCKET names.\n"));
  for (const char* form : {"serve", "create", "delete", "start", "stop", "control", "query", "list"}) {
    // Each name is indented by two and padded to nine columns: "serve" gets four spaces, "control"
    // gets two. The leading newline ties the match to the start of a line, so a mention within a
    // sentence does not count.
    EXPECT_THAT(help, HasSubstr("\n  " + std::string(form) + std::string(9 - std::string(form).size(), ' ')))
        << form << " is not described";
  }
}

TEST(MgScmWithoutManager, ASocketNobodyServesIsNamed) {
  const TempDir temp("mg-scm-nobody");
  // The folder exists but no socket is ever made in it, so the variable is set and the connection
  // still fails.
  const std::string socket = (temp.path() / "scm.sock").string();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"list"}, {"query", "svc"}, {"start", "svc"}, {"create", "svc", "/bin/true"}}) {
    const auto outcome = run(MG_SCM, args, without_manager().set("MG_SCM_SOCKET", socket));
    EXPECT_EQ(outcome.exit_code, 1) << args[0];
    EXPECT_EQ(outcome.err, "mg-scm: error 1722: The RPC server is unavailable. (nothing serves " + socket +
                               ", the socket that MG_SCM_SOCKET names: is `mg-scm serve` running?)\n")
        << args[0];
    EXPECT_EQ(outcome.out, "") << args[0];
  }
}

}  // namespace
