// The client's wire and its dispatcher, against a scripted manager on a Unix
// socket. The client against the real mg-scm is tested in tools/mg-scm.

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "manager/src/platform/linux/scm_service_manager.hpp"
#include "manager/src/platform/linux/scm_wire.hpp"
#include "manager/src/platform/linux/test_support.hpp"

namespace manager::platform {
namespace {

namespace wire = scm_wire;
using testing::TempDir;

// Feeding one byte at a time stops the decoder at every possible split, inside lengths as well as
// inside text. In the layout check, {"ab", ""} has a body of 4 + 2 + 4 + 0 = 10 bytes, hence the
// leading 0x0a, and 14 bytes with the message length.
TEST(ScmWire, MessagesSurviveAnySplitOfTheStream) {
  // The empty field and the one with a NUL inside show that lengths, not terminators, delimit
  // fields. The explicit 3 keeps the string from ending at that NUL.
  const wire::Message first{"create", "Marrowgate Service", "", std::string("a\0b", 3), "16"};
  const wire::Message second{"list"};
  const std::string bytes = wire::encode(first) + wire::encode(second);
  // Exactly the documented layout: lengths big-endian, fields in order.
  EXPECT_EQ(wire::encode({"ab", ""}), std::string("\0\0\0\x0a\0\0\0\x02" "ab\0\0\0\0", 14));

  wire::Decoder decoder;
  std::vector<wire::Message> seen;
  for (char byte : bytes) {
    decoder.feed(std::string_view(&byte, 1));
    wire::Message message;
    while (decoder.next(message) == wire::Decoder::Status::kMessage) seen.push_back(message);
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], first);
  EXPECT_EQ(seen[1], second);
}

TEST(ScmWire, RefusesMalformedMessages) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The first body has 5 bytes: a length of 9, then a single byte. The second has 2 bytes, too few
  // for a field length. The third declares 0x00100001 = 1,048,577 bytes and sends none, so it must
  // be refused on its length alone instead of waiting for more.
  const Case cases[] = {
      {"field longer than its message", std::string("\0\0\0\x05\0\0\0\x09x", 9)},
      {"truncated field length", std::string("\0\0\0\x02\0\0", 6)},
      {"message above the limit", std::string("\x00\x10\x00\x01", 4)},
  };
  for (const auto& c : cases) {
    // A new decoder for each case, so that no bytes of a refused message run into the next.
    wire::Decoder decoder;
    decoder.feed(c.bytes);
    wire::Message message;
    EXPECT_EQ(decoder.next(message), wire::Decoder::Status::kMalformed) << c.name;
  }
}

// 4294967295 is the largest 32-bit value; one more must be refused, not wrapped to 0. Signs,
// spaces, prefixes and trailing text are refused as well.
TEST(ScmWire, NumbersAreStrictDecimal) {
  EXPECT_EQ(wire::parse_u32("1060"), 1060u);
  EXPECT_EQ(wire::parse_u32("4294967295"), 4294967295u);
  for (const char* bad : {"", "-1", "4294967296", "12x", " 1", "0x10"}) {
    EXPECT_FALSE(wire::parse_u32(bad)) << bad;
  }
  // Seven values go out as seven fields and come back equal. With the last one removed, the six
  // that remain are no status.
  const ServiceStatus status{0x10, 4, 1, 0, 7, 2, 3000};
  wire::Message fields;
  wire::append_status(fields, status);
  EXPECT_EQ(wire::parse_status(fields), status);
  fields.pop_back();
  EXPECT_FALSE(wire::parse_status(fields));
}

TEST(ScmServiceManager, WithoutAManagerTheDispatcherFailsWith1063) {
  TempDir dir("mg-scm-client");
  // Two ways to have no manager: a path where no socket exists, and an empty path with the
  // variable unset. An inherited variable would otherwise supply a path in the second case.
  for (const std::string& socket : {(dir.path() / "nobody-listens").string(), std::string()}) {
    ::unsetenv(wire::kSocketVariable);
    ScmServiceManager scm(socket);
    bool ran = false;
    auto result = scm.run_service_dispatcher("Marrowgate Service", [&](std::vector<std::string>) { ran = true; });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, kErrorFailedServiceControllerConnect);
    EXPECT_EQ(result.error().message(),
              "The service process could not connect to the service controller. (os error 1063)");
    EXPECT_FALSE(ran);
    // The same failed connect has another code on the client side, because only the dispatcher
    // reports 1063.
    auto manager = scm.open_sc_manager(kScManagerConnect);
    ASSERT_FALSE(manager);
    EXPECT_EQ(manager.error().code, kRpcServerUnavailable);
  }
}

TEST(ScmServiceManager, OutsideADispatcherNoHandlerOrStatusIsAccepted) {
  ScmServiceManager scm("/nonexistent");
  auto handle = scm.register_service_ctrl_handler("x", [](std::uint32_t, std::uint32_t) { return 0u; });
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().code, kErrorServiceNotInExe);
  EXPECT_EQ(scm.set_service_status({1}, ServiceStatus{.current_state = kServiceRunning}).error().code,
            kErrorInvalidHandle);
  // The state is checked before the handle: 9 is out of range and gives kErrorInvalidData,
  // although handle 1 is invalid here too.
  EXPECT_EQ(scm.set_service_status({1}, ServiceStatus{.current_state = 9}).error().code, kErrorInvalidData);
}

// A manager that plays its side of the dispatcher connection by script.
// With `listener_uid`, it listens as that account (root only): a client
// sees as its peer whoever called listen().
class ScriptedManager {
 public:
  // The socket is listening when the constructor returns, so a client can connect before accept()
  // is called and waits in the backlog.
  explicit ScriptedManager(const std::filesystem::path& path, std::optional<uid_t> listener_uid = std::nullopt)
      : path_(path.string()) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address supplies the terminating NUL, so the path must be shorter than sun_path.
    std::memcpy(address.sun_path, path_.data(), path_.size());
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (!listener_uid) {
      EXPECT_EQ(::listen(listener_.get(), 4), 0);
      return;
    }
    // The child shares the bound socket, so its listen() also takes effect on the parent's
    // descriptor, while the kernel records the child's account as the peer. The parent keeps its
    // own account. The child changes its group first, since it may no longer do so once it has
    // given up root.
    const pid_t child = ::fork();
    if (child == 0) {
      // Only async-signal-safe calls from here on.
      if (::setresgid(*listener_uid, *listener_uid, *listener_uid) != 0 ||
          ::setresuid(*listener_uid, *listener_uid, *listener_uid) != 0) {
        ::_exit(2);
      }
      ::_exit(::listen(listener_.get(), 4) == 0 ? 0 : 3);
    }
    // Starts at -1 so that a failed wait cannot pass for success. The value is a wait status, not
    // the bare exit code: exit 2 (account not changed) shows as 512 and exit 3 (listen failed) as
    // 768.
    int status = -1;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0) << "the listener as uid " << *listener_uid;
  }
  const std::string& path() const { return path_; }
  void accept() { peer_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
  // A closed connection or a failed read gives an empty message, which tests can compare against.
  wire::Message read() {
    auto message = wire::read_message(peer_.get(), decoder_);
    return message ? *message : wire::Message{};
  }
  void write(const wire::Message& message) { ASSERT_TRUE(wire::write_message(peer_.get(), message)); }
  void hang_up() { peer_.reset(); }

 private:
  std::string path_;
  UniqueFd listener_;
  UniqueFd peer_;
  wire::Decoder decoder_;
};

// Three threads take part: the test plays the manager, the async task runs the dispatcher and its
// handler, and the dispatcher starts another for the service main. The alternating reads and
// writes keep them in step.
TEST(ScmServiceManager, DispatcherDeliversControlsAndStatusReports) {
  TempDir dir("mg-scm-client");
  ScriptedManager manager(dir.path() / "scm");
  ScmServiceManager scm(manager.path());
  // A promise can be set only once, so the script sends a single STOP.
  std::promise<void> stop;
  std::atomic<std::thread::id> handler_thread;
  // Needs no atomic: the dispatcher joins the service main's thread before it returns, and the
  // test reads this only after that.
  std::vector<std::string> received_arguments;

  auto service_main = [&](std::vector<std::string> arguments) {
    received_arguments = arguments;
    auto handle = scm.register_service_ctrl_handler("Marrowgate Service", [&](std::uint32_t control, std::uint32_t) {
      handler_thread = std::this_thread::get_id();
      if (control == kServiceControlStop) {
        stop.set_value();
        return kErrorSuccess;
      }
      return control == kServiceControlInterrogate ? kErrorSuccess : kErrorCallNotImplemented;
    });
    ASSERT_TRUE(handle);
    ASSERT_TRUE(scm.set_service_status(*handle, ServiceStatus{.service_type = kServiceWin32OwnProcess,
                                                              .current_state = kServiceRunning,
                                                              .controls_accepted = kServiceAcceptStop}));
    // Holds the service main open until STOP arrives; its return is what ends the dispatcher's
    // loop.
    stop.get_future().wait();
  };
  std::atomic<std::thread::id> dispatcher_thread;
  auto dispatched = std::async(std::launch::async, [&] {
    dispatcher_thread = std::this_thread::get_id();
    return scm.run_service_dispatcher("ignored", service_main);
  });

  manager.accept();
  EXPECT_EQ(manager.read(), (wire::Message{"dispatch"}));
  manager.write(wire::ok_reply({"Marrowgate Service", "--flag"}));
  // Type 16, state 4 (running), accepted controls 1 (stop), then four defaults. As the service
  // registers its handler before it reports, reading this also ensures that the controls below
  // find a handler.
  EXPECT_EQ(manager.read(), (wire::Message{"status", "16", "4", "1", "0", "0", "0", "0"}));
  manager.write({"control", "7", "4", "0"});
  EXPECT_EQ(manager.read(), (wire::Message{"answer", "7", "0"}));
  // The handler does not know control 200 and answers 120, kErrorCallNotImplemented. The request
  // number 8 comes back unchanged, so an answer can be matched to its control.
  manager.write({"control", "8", "200", "0"});
  EXPECT_EQ(manager.read(), (wire::Message{"answer", "8", "120"}));
  manager.write({"control", "9", "1", "0"});
  EXPECT_EQ(manager.read(), (wire::Message{"answer", "9", "0"}));

  ASSERT_TRUE(dispatched.get());
  EXPECT_EQ(received_arguments, (std::vector<std::string>{"Marrowgate Service", "--flag"}));
  // Controls run on the thread that called the dispatcher, as on Windows.
  EXPECT_EQ(handler_thread.load(), dispatcher_thread.load());
}

// When the connection ends, the dispatcher itself delivers STOP, waits for the service main and
// then returns kErrorBrokenPipe. Without that STOP, the service main here would wait forever.
TEST(ScmServiceManager, LostManagerAsksTheServiceToStop) {
  TempDir dir("mg-scm-client");
  ScriptedManager manager(dir.path() / "scm");
  ScmServiceManager scm(manager.path());
  std::promise<void> stop;
  // Set once the handler is registered. Hanging up earlier could let the dispatcher deliver its
  // one STOP to no handler, and the test would not end.
  std::promise<void> ready;

  auto dispatched = std::async(std::launch::async, [&] {
    return scm.run_service_dispatcher("x", [&](std::vector<std::string>) {
      (void)scm.register_service_ctrl_handler("x", [&](std::uint32_t control, std::uint32_t) {
        if (control == kServiceControlStop) stop.set_value();
        return kErrorSuccess;
      });
      ready.set_value();
      stop.get_future().wait();
    });
  });
  manager.accept();
  manager.read();
  manager.write(wire::ok_reply({"x"}));
  ready.get_future().wait();
  manager.hang_up();

  auto result = dispatched.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, kErrorBrokenPipe);
}

TEST(ScmServiceManager, RefusedDispatcherFailsWith1063) {
  TempDir dir("mg-scm-client");
  ScriptedManager manager(dir.path() / "scm");
  ScmServiceManager scm(manager.path());
  auto dispatched = std::async(std::launch::async, [&] {
    return scm.run_service_dispatcher("x", [](std::vector<std::string>) {});
  });
  manager.accept();
  manager.read();
  // Any reply that does not start with "ok" makes the dispatcher fail with 1063, before it starts
  // the service main; it does not read the code sent here.
  manager.write(wire::error_reply(kErrorFailedServiceControllerConnect));
  auto result = dispatched.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, kErrorFailedServiceControllerConnect);
}

// A manager run by another account than root or the service's own is not
// asked anything: whoever serves the socket would start, stop and answer
// the service. The refusal is told on standard error, which the manager
// keeps, and the dispatcher fails as a service started by hand does.
TEST(ScmServiceManager, ADispatcherRefusesAManagerOfAnotherAccount) {
  // Only root can make the child listen as another uid. It also fixes the "uid 0" in the expected
  // text.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the manager listens as another account";
  constexpr uid_t kOther = 65534;
  TempDir dir("mg-scm-client");
  ScriptedManager manager(dir.path() / "scm", kOther);
  ScmServiceManager scm(manager.path());
  std::atomic<bool> ran = false;
  ::testing::internal::CaptureStderr();
  auto dispatched = std::async(std::launch::async, [&] {
    return scm.run_service_dispatcher("x", [&](std::vector<std::string>) { ran = true; });
  });
  // The connection itself succeeds, because the client can look up its peer's account only once
  // connected. It then closes without writing, so the read below comes back empty.
  manager.accept();
  const wire::Message asked = manager.read();
  // A dispatcher that asked anyway is answered, so that it returns at once.
  if (!asked.empty()) manager.write(wire::ok_reply({"x"}));
  // The dispatcher must have returned before the captured text is taken, or its message could be
  // missed.
  auto result = dispatched.get();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(asked, wire::Message{});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "The service process could not connect to the service controller. (os error 1063)");
  EXPECT_FALSE(ran);
  EXPECT_EQ(said, "The service manager at '" + manager.path() +
                      "' runs as uid 65534, neither root nor this service's account (uid 0): refused\n");
}

}  // namespace
}  // namespace manager::platform
