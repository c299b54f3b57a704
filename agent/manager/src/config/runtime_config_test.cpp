/*
 * Checks how config text becomes a RuntimeConfig and back, and what the config's own helpers
 * answer. Most conversion checks are rows of a parameterised test: a row's TOML line is parsed,
 * and the result is compared through the writer's output or through the error. Text alone is
 * enough for those; tests of opening, logging and permissions use a temporary directory that is
 * removed afterwards. The writer is also compared with stored files and by reading its own text
 * back. One test depends on a value kept for the whole process, so the computation behind it must
 * not be triggered by another test.
 */
#include "manager/src/config/runtime_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "base/log/capture.hpp"

// Generated per test binary.
#include "testdata_dir.hpp"

namespace manager {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Binary mode keeps line endings as stored, so comparisons are exact to the byte. A file that
// cannot be opened gives an empty string, and the comparison with it then fails.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string testdata(std::string_view name) {
  return read_text(std::filesystem::path(MG_TESTDATA_DIR) / name);
}

// No file is opened: the path is only the origin that error messages have to name.
base::Result<RuntimeConfig, RuntimeConfigError> parse(std::string_view text) {
  return parse_runtime_config(text, "/opt/marrowgate/agent.toml");
}

// A directory of its own for the tests that need real files.
class TempDir {
 public:
  // The directory name carries two random numbers, so test processes running at the same time do
  // not share files.
  TempDir() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("mg_runtime_config_" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directory(path_);
  }
  ~TempDir() {
    // The overload with an error code reports a failed removal without throwing, which a
    // destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the directory while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::filesystem::path write(std::string_view name, std::string_view text) const {
    const auto file = path_ / name;
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the caller gets the path. An existing file of that name is replaced.
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(RuntimeConfig, DefaultsHoldEveryKeyDefault) {
  const RuntimeConfig config = default_runtime_config();
  EXPECT_EQ(config.api, "api.marrowgate.net");
  EXPECT_EQ(config.storage_path, "C:\\Windows\\Temp\\");
  EXPECT_EQ(config.telemetry_endpoint, "https://telemetry.marrowgate.net/telemetry/agent/");
  // Only the length is checked, that of a UUID in its usual text form with hyphens.
  EXPECT_EQ(config.azure_client_id.size(), 36u);
  EXPECT_TRUE(config.connect_immediately);
  EXPECT_EQ(config.tunnel_threads, 1u);
  EXPECT_EQ(config.probe_timer, 30u);
  EXPECT_EQ(config.log_filter, data_model::LogLevel::Any);
  // Joined with `||`, so one optional that is set by default fails the line, without telling
  // which.
  EXPECT_FALSE(config.login_as || config.allowed_ips_override || config.allowed_users ||
               config.mtu || config.log_dir);
  EXPECT_FALSE(config.log_reload_handle || config.plain_http || config.log_configs ||
               config.metadata_override);
}

// Each case is one key's value in "agent.toml"; an accepted value is checked
// through the line the writer gives for it, a refused one must refuse the file.
struct ConversionCase {
  // Must start with the key and a space, as the test cuts the key out at the first space. It must
  // also be valid TOML, since a syntax error gives another kind of error than the one expected for
  // a refusal.
  std::string_view toml;
  std::optional<std::string_view> line;  // nothing: the file is refused
};

// The case as its test's name: the TOML line and what it gives, escaped.
void PrintTo(const ConversionCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.toml) << " -> " << (c.line ? ::testing::PrintToString(*c.line) : "refused");
}

class Conversion : public ::testing::TestWithParam<ConversionCase> {};

// An accepted value is judged by what the writer prints, so a row fails if either the reader or
// the writer is wrong. A refused one must name both its key and the file.
TEST_P(Conversion, ConvertsOrRefusesTheWholeFile) {
  const auto& [toml, line] = GetParam();
  const auto config = parse(toml);
  if (line) {
    ASSERT_TRUE(config) << config.error().log_text();
    // The added line break ties the match to the end of the line. Without it, "probe_timer = 3"
    // would also be found in the default "probe_timer = 30", and a value that was never read could
    // pass.
    EXPECT_THAT(runtime_config_to_toml(*config), HasSubstr(std::string(*line) + "\n"));
  } else {
    ASSERT_FALSE(config) << runtime_config_to_toml(*config);
    EXPECT_EQ(config.error().kind, RuntimeConfigError::Kind::InvalidValue);
    const std::string key(toml.substr(0, toml.find(' ')));
    EXPECT_THAT(config.error().message(), HasSubstr("for key `" + key + "`"));
    EXPECT_THAT(config.error().message(), HasSubstr("/opt/marrowgate/agent.toml"));
  }
}

// Text keys take any scalar in its TOML spelling, and 3.0 loses its fraction to become '3'. Arrays
// and tables are refused. `log_dir` is a path and takes strings only, hence the refusal of 5.
INSTANTIATE_TEST_SUITE_P(
    TextKeys, Conversion,
    ::testing::Values(ConversionCase{"api = 'h.example'", "api = 'h.example'"},
                      ConversionCase{"api = true", "api = 'true'"},
                      ConversionCase{"api = 30", "api = '30'"},
                      ConversionCase{"api = 2.5", "api = '2.5'"},
                      ConversionCase{"api = 3.0", "api = '3'"},
                      ConversionCase{"upgrade_url = 1979-05-27", "upgrade_url = '1979-05-27'"},
                      ConversionCase{"api = [1]", std::nullopt},
                      ConversionCase{"api = { host = 'x' }", std::nullopt},
                      ConversionCase{"log_dir = 'D:\\logs'", "log_dir = 'D:\\logs'"},
                      ConversionCase{"azure_client_id = 'id'", "azure_client_id = 'id'"},
                      ConversionCase{"storage_path = 'D:\\data'", "storage_path = 'D:\\data'"},
                      ConversionCase{"telemetry_endpoint = 'https://t.example/'",
                                     "telemetry_endpoint = 'https://t.example/'"},
                      ConversionCase{"log_dir = 5", std::nullopt}));

// `connect_immediately` is true by default, so its rows that expect false prove that the value was
// read. Words match in any letter case; numbers are true unless zero.
INSTANTIATE_TEST_SUITE_P(
    Flags, Conversion,
    ::testing::Values(ConversionCase{"connect_immediately = false", "connect_immediately = false"},
                      ConversionCase{"connect_immediately = 'Off'", "connect_immediately = false"},
                      ConversionCase{"no_dns = 'YES'", "no_dns = true"},
                      ConversionCase{"no_dns = 'on'", "no_dns = true"},
                      ConversionCase{"no_dns = '1'", "no_dns = true"},
                      ConversionCase{"connect_immediately = 'no'", "connect_immediately = false"},
                      ConversionCase{"connect_immediately = '0'", "connect_immediately = false"},
                      ConversionCase{"single_user = 7", "single_user = true"},
                      ConversionCase{"log_out = 'TRUE'", "log_out = true"},
                      ConversionCase{"ignore_probes = 1", "ignore_probes = true"},
                      ConversionCase{"telemetry_enabled = 'off'", "telemetry_enabled = false"},
                      ConversionCase{"storage_encryption = false", "storage_encryption = false"},
                      ConversionCase{"connect_immediately = 0", "connect_immediately = false"},
                      ConversionCase{"connect_immediately = 0.0", "connect_immediately = false"},
                      ConversionCase{"connect_immediately = 'maybe'", std::nullopt},
                      ConversionCase{"connect_immediately = ''", std::nullopt},
                      ConversionCase{"connect_immediately = []", std::nullopt}));

// Covers the edges of the two unsigned ranges. The largest 64-bit value appears as a string in
// both directions, because a TOML integer is signed and ends at 9223372036854775807. Rounding
// shows in 2.5 giving 3, and -3.7 giving 0 stands against the refusal of the integer -1. For
// `mtu`, 4294967295 is the last value accepted.
INSTANTIATE_TEST_SUITE_P(
    Numbers, Conversion,
    ::testing::Values(ConversionCase{"probe_timer = 45", "probe_timer = 45"},
                      ConversionCase{"probe_timer = 2.6", "probe_timer = 3"},
                      ConversionCase{"tunnel_threads = 4", "tunnel_threads = 4"},
                      ConversionCase{"probe_timer = 2.5", "probe_timer = 3"},
                      ConversionCase{"probe_timer = -3.7", "probe_timer = 0"},
                      ConversionCase{"probe_timer = true", "probe_timer = 1"},
                      ConversionCase{"probe_timer = 'On'", "probe_timer = 1"},
                      ConversionCase{"probe_timer = 'No'", "probe_timer = 0"},
                      ConversionCase{"probe_timer = '120'", "probe_timer = 120"},
                      ConversionCase{"tunnel_threads = '18446744073709551615'",
                                     "tunnel_threads = '18446744073709551615'"},
                      ConversionCase{"probe_timer = -1", std::nullopt},
                      ConversionCase{"probe_timer = '-5'", std::nullopt},
                      ConversionCase{"probe_timer = '+5'", std::nullopt},
                      ConversionCase{"probe_timer = '1e3'", std::nullopt},
                      ConversionCase{"probe_timer = ''", std::nullopt},
                      ConversionCase{"probe_timer = '18446744073709551616'", std::nullopt},
                      ConversionCase{"probe_timer = nan", std::nullopt},
                      ConversionCase{"probe_timer = inf", std::nullopt},
                      ConversionCase{"probe_timer = 1e30", std::nullopt},
                      ConversionCase{"probe_timer = [30]", std::nullopt},
                      ConversionCase{"mtu = 1420", "mtu = 1420"},
                      ConversionCase{"mtu = '1280'", "mtu = 1280"},
                      ConversionCase{"mtu = 4294967295", "mtu = 4294967295"},
                      ConversionCase{"mtu = 4294967296", std::nullopt},
                      ConversionCase{"mtu = -1", std::nullopt}));

// The writer puts a single element on the key's line and several on lines of their own, which
// explains the two shapes expected. Addresses come back in canonical form: 'FD00:0::/8' is printed
// as 'fd00::/8'. Networks must be strings, while users may be any scalar, so `[8]` is refused and
// `[1, true]` is not.
INSTANTIATE_TEST_SUITE_P(
    Lists, Conversion,
    ::testing::Values(
        ConversionCase{"allowed_ips_override = ['0.0.0.0/0']",
                       "allowed_ips_override = ['0.0.0.0/0']"},
        ConversionCase{"allowed_ips_override = ['10.0.0.0/8', 'FD00:0::/8']",
                       "allowed_ips_override = [\n    '10.0.0.0/8',\n    'fd00::/8',\n]"},
        ConversionCase{"allowed_ips_override = []", "allowed_ips_override = []"},
        ConversionCase{"allowed_ips_override = ['10.0.0.0']", std::nullopt},
        // Host bits stay as written.
        ConversionCase{"allowed_ips_override = ['10.1.2.3/8']", "allowed_ips_override = ['10.1.2.3/8']"},
        ConversionCase{"allowed_ips_override = ['fd00::1/8', '192.0.2.1/32']",
                       "allowed_ips_override = [\n    'fd00::1/8',\n    '192.0.2.1/32',\n]"},
        ConversionCase{"allowed_ips_override = ['10.0.0.1/0']", "allowed_ips_override = ['10.0.0.1/0']"},
        ConversionCase{"allowed_ips_override = ['10.0.0.0/8', '10.0.0.1']", std::nullopt},
        ConversionCase{"allowed_ips_override = ['10.0.0.0/33']", std::nullopt},
        ConversionCase{"allowed_ips_override = ['fd00::/129']", std::nullopt},
        ConversionCase{"allowed_ips_override = ['10.0.0.0/+8']", std::nullopt},
        ConversionCase{"allowed_ips_override = ['10.0.0.0/']", std::nullopt},
        ConversionCase{"allowed_ips_override = ['10.0.0/8']", std::nullopt},
        ConversionCase{"allowed_ips_override = ['fe80::%eth0/64']", std::nullopt},
        ConversionCase{"allowed_ips_override = [8]", std::nullopt},
        ConversionCase{"allowed_ips_override = '10.0.0.0/8'", std::nullopt},
        ConversionCase{"allowed_users = ['alice']", "allowed_users = ['alice']"},
        ConversionCase{"allowed_users = [1, true]", "allowed_users = [\n    '1',\n    'true',\n]"},
        ConversionCase{"allowed_users = [['alice']]", std::nullopt},
        ConversionCase{"allowed_users = 'alice'", std::nullopt}));

// Level names are case-sensitive, in the string form and as the key of a table. In the table form
// the value does not matter, but there must be exactly one key.
INSTANTIATE_TEST_SUITE_P(
    LogFilter, Conversion,
    ::testing::Values(ConversionCase{"log_filter = 'Debug'", "log_filter = 'Debug'"},
                      ConversionCase{"log_filter = 'Info'", "log_filter = 'Info'"},
                      ConversionCase{"log_filter = { Debug = 1 }", "log_filter = 'Debug'"},
                      ConversionCase{"log_filter = 'debug'", std::nullopt},
                      ConversionCase{"log_filter = { Info = 1, Debug = 1 }", std::nullopt},
                      ConversionCase{"log_filter = { info = 1 }", std::nullopt},
                      ConversionCase{"log_filter = 1", std::nullopt}));

// Compares the whole message, so the order of its parts is fixed here: the fault, the key, then
// the file.
TEST(RuntimeConfig, LogFilterErrorNamesTheVariants) {
  const auto config = parse("log_filter = 'debug'");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(),
            "unknown variant `debug`, expected one of `Info`, `Debug`, `Any` for key `log_filter` "
            "in /opt/marrowgate/agent.toml");
}

// A found text is shown in the diagnostic form, as the JSON reader and the
// log lines show texts: nothing invisible or line-breaking reaches the log.
TEST(RuntimeConfig, FoundTextsShowInTheDiagnosticForm) {
  const auto config = parse("no_dns = \"ma\\u200Bybe\\n\\u0301\"");
  ASSERT_FALSE(config);
  EXPECT_THAT(config.error().message(), HasSubstr("string \"ma\\u{200b}ybe\\n\\u{301}\""));
}

TEST(RuntimeConfig, LoginAsTakesTheFirstThreeElementsAsText) {
  // The fourth element is dropped without an error; only fewer than three are refused.
  const auto config = parse("login_as = ['a', 'b', 'c', 'd']");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->login_as, (LoginAs{"a", "b", "c"}));

  // An unquoted code arrives as an integer and is turned back into digits. TOML allows no leading
  // zeros in integers, so a code that starts with 0 has to be quoted.
  const auto numeric = parse("login_as = ['u', 'p', 123456]");
  ASSERT_TRUE(numeric);
  EXPECT_EQ(numeric->login_as->one_time_code, "123456");
}

TEST(RuntimeConfig, LoginAsRefusalsKeepTheSecretOut) {
  // Too short a list is reported by its length alone, which keeps the elements out of the message.
  const auto short_list = parse("login_as = ['alice', 'hunter2']");
  ASSERT_FALSE(short_list);
  EXPECT_THAT(short_list.error().message(),
              StartsWith("invalid length 2, expected a tuple of size 3 for key `login_as`"));
  EXPECT_THAT(short_list.error().message(), Not(HasSubstr("hunter2")));

  // For other keys the error would quote the string it found. Here that string may contain the
  // password, so only its type may be named.
  const auto text = parse("login_as = 'alice:hunter2'");
  ASSERT_FALSE(text);
  EXPECT_THAT(text.error().message(), Not(HasSubstr("hunter2")));
}

TEST(RuntimeConfig, OneBadValueGivesNoValuesAtAll) {
  // Good keys before and after the bad one must not leak into a result.
  const auto config = parse(
      "api = 'other.example'\n"
      "log_filter = 'debug'\n"
      "single_user = true\n");
  ASSERT_FALSE(config);
  // The full stop before the colon belongs to the prefix for bad values; file and syntax errors
  // have the prefix without it.
  EXPECT_THAT(config.error().log_text(), StartsWith("Unable to parse runtime config.: "));
}

// A network with host bits set is a valid value: the rest of the file loads
// with it, and the network keeps its address as written.
TEST(RuntimeConfig, NetworkWithHostBitsKeepsTheWholeFile) {
  const auto config = parse(
      "api = 'other.example'\n"
      "allowed_ips_override = ['10.1.2.3/8']\n"
      "single_user = true\n");
  ASSERT_TRUE(config) << config.error().log_text();
  EXPECT_EQ(config->api, "other.example");
  EXPECT_TRUE(config->single_user);
  ASSERT_TRUE(config->allowed_ips_override);
  ASSERT_EQ(config->allowed_ips_override->size(), 1u);
  // std::get throws if the network was stored as IPv6, so this line also checks the address
  // family. The two assertions before it make front() valid.
  const auto& network = std::get<boost::asio::ip::network_v4>(config->allowed_ips_override->front());
  EXPECT_EQ(network.address().to_string(), "10.1.2.3");
  EXPECT_EQ(network.prefix_length(), 8);
}

// Only an exact name at the top level sets a member. `API` differs in case and the other `api`
// sits inside a table, so the default must survive both.
TEST(RuntimeConfig, UnknownAndMiscasedKeysAreIgnored) {
  const auto config = parse(
      "API = 'upper.example'\n"
      "colour = [1, 'two', { three = 3 }]\n"
      "[extra]\n"
      "api = 'nested.example'\n");
  ASSERT_TRUE(config) << config.error().log_text();
  EXPECT_EQ(config->api, "api.marrowgate.net");
}

TEST(RuntimeConfig, FileErrorsUseTheUnreadablePrefix) {
  const TempDir dir;
  const auto missing = read_runtime_config(dir.path() / "agent.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, RuntimeConfigError::Kind::Unreadable);
  EXPECT_EQ(missing.error().log_text(), "Unable to parse runtime config: configuration file \"" +
                                            (dir.path() / "agent.toml").string() +
                                            "\" not found");

  const auto invalid = read_runtime_config(dir.write("agent.toml", "api = 'a'\nprobe_timer = \n"));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind, RuntimeConfigError::Kind::Unreadable);
  EXPECT_THAT(invalid.error().log_text(), StartsWith("Unable to parse runtime config: "));
  EXPECT_THAT(invalid.error().message(), HasSubstr("(line 2, column"));

  // Depending on the platform, a directory fails on opening or on the first read. Both ways must
  // end in the same kind of error.
  const auto directory = read_runtime_config(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind, RuntimeConfigError::Kind::Unreadable);

  // Loads the file with the syntax error written above: the loading function reduces the error to
  // an empty result.
  EXPECT_FALSE(load_runtime_config(dir.path() / "agent.toml"));
}

TEST(RuntimeConfig, LoadsAFile) {
  const TempDir dir;
  const auto path = dir.write("agent.toml", "api = 'file.example'\nprobe_timer = 2.6\n");
  const auto config = load_runtime_config(path);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->api, "file.example");
  EXPECT_EQ(config->probe_timer, 3u);
  // The handle is not something the file provides; loading leaves it unset.
  EXPECT_FALSE(config->log_reload_handle);
}

TEST(RuntimeConfig, LoadLogsWhereItLooksAndWhyItFails) {
  const TempDir dir;
  const auto path = dir.path() / "agent.toml";
  // Has to exist before the load, or the lines would be written without being captured.
  const base::log::LogCapture log;
  EXPECT_FALSE(load_runtime_config(path));
  const std::string quoted = "\"" + path.string() + "\"";
  // ElementsAre takes exactly these lines in this order, so an additional log line fails the test.
  // The level names are padded to five characters, hence the space before INFO.
  EXPECT_THAT(log.without_time(),
              ::testing::ElementsAre(
                  "DEBUG manager::runtime_config: looking in " + quoted,
                  " INFO manager::runtime_config: Unable to parse runtime config: "
                  "configuration file " + quoted + " not found"));
}

TEST(RuntimeConfig, LoadWarnsOfReadableCredentials) {
  const TempDir dir;
  // The code is empty but present, so the list has its three elements and the file loads.
  const auto path = dir.write("agent.toml", "login_as = ['alice', 'hunter2', '']\n");
  // Replaces all permission bits. The owner can still read the file for the load, and the read bit
  // for others is enough for the warning.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::others_read);
  const base::log::LogCapture log;
  ASSERT_TRUE(load_runtime_config(path));
  const auto lines = log.without_time();
  // The first line says where the loader looks; the warning follows it. The load itself succeeds.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], StartsWith(" WARN manager::runtime_config: Runtime config \""));
  EXPECT_THAT(lines[1], Not(HasSubstr("hunter2")));
}

// The API host may carry a port, which both URLs keep. With `plain_http` unset the schemes are
// https and wss; setting it to true changes both together.
TEST(RuntimeConfig, UrlBuilders) {
  RuntimeConfig config = default_runtime_config();
  config.api = "mg.example:8443";
  EXPECT_EQ(config.api_base_url(), "https://mg.example:8443/api");
  EXPECT_EQ(config.websocket_url(), "wss://mg.example:8443/ws/agents/");
  config.plain_http = true;
  EXPECT_EQ(config.api_base_url(), "http://mg.example:8443/api");
  EXPECT_EQ(config.websocket_url(), "ws://mg.example:8443/ws/agents/");
}

// Pairs of API host and expected portal host, where nothing means that no portal can be derived. A
// digit from 1 to 5 after "m" becomes a word, so "m5-api.x" gives "portal-five.x", while 0, 6 and
// the two digits of "m12" give nothing. Letter case counts, and something must follow "api.".
TEST(RuntimeConfig, PortalHostFromApiHost) {
  const std::vector<std::pair<std::string_view, std::optional<std::string_view>>> cases = {
      {"staging-api.marrowgate.dev", "staging-portal.marrowgate.dev"},
      {"m1-api.marrowgate.net", "portal-one.marrowgate.net"},
      {"m2-api.eu.marrowgate.net", "portal-two.eu.marrowgate.net"},
      {"m5-api.x", "portal-five.x"},
      {"xm3-api.example", "portal-three.example"},  // anywhere in the text
      {"m1-api.a\nm2-api.b", "portal-two.b"},        // the rest may not span lines
      {"m0-api.marrowgate.net", std::nullopt},
      {"m6-api.marrowgate.net", std::nullopt},
      {"m6-api.a.m2-api.b", std::nullopt},  // the leftmost match decides
      {"m2-api.", std::nullopt},
      {"M2-api.marrowgate.net", std::nullopt},
      {"m12-api.marrowgate.net", std::nullopt},
      {"api.marrowgate.net", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [api, portal] : cases) {
    // Prints the host on failure, since the rows share this one line.
    EXPECT_EQ(portal_host_from_api_host(api), portal) << api;
  }
}

TEST(RuntimeConfig, PortalHostIsComputedOncePerProcess) {
  // The only test that may call portal_host(): its cell lives for the process.
  RuntimeConfig first = default_runtime_config();
  // No portal can be derived from this host, so the general "portal.marrowgate.net" is expected.
  // The second host would give "portal-two.marrowgate.net" on its own, and the unchanged answer
  // shows that the first result was kept.
  first.api = "m6-api.marrowgate.net";
  EXPECT_EQ(first.portal_host(), "portal.marrowgate.net");
  RuntimeConfig second = default_runtime_config();
  second.api = "m2-api.marrowgate.net";
  EXPECT_EQ(second.portal_host(), "portal.marrowgate.net");
}

// Three states are told apart: no list admits everyone, an empty list nobody, and a filled one the
// names it holds. Names must match exactly: letter case, spaces and the domain part all count.
TEST(RuntimeConfig, IsUserAllowed) {
  RuntimeConfig config = default_runtime_config();
  EXPECT_TRUE(config.is_user_allowed("anyone"));
  config.allowed_users.emplace();
  EXPECT_FALSE(config.is_user_allowed("anyone"));
  EXPECT_FALSE(config.is_user_allowed(""));
  config.allowed_users = {"Alice", "bob@corp.example"};
  EXPECT_TRUE(config.is_user_allowed("Alice"));
  EXPECT_TRUE(config.is_user_allowed("bob@corp.example"));
  EXPECT_FALSE(config.is_user_allowed("alice"));
  EXPECT_FALSE(config.is_user_allowed(" Alice"));
  EXPECT_FALSE(config.is_user_allowed("bob"));
  EXPECT_FALSE(config.is_user_allowed("CORP\\bob"));
}

// An unset handle counts as success, unlike a handle that is set but refers to nothing, which the
// last of these tests expects to fail.
TEST(RuntimeConfig, SetLogLevelWithoutHandleDoesNothing) {
  const RuntimeConfig config = default_runtime_config();
  EXPECT_TRUE(config.set_log_level(base::log::Level::Debug));
}

TEST(RuntimeConfig, SetLogLevelChangesTheDefaultLevelOnly) {
  base::log::LogCapture::Options options;
  options.default_level = base::log::Level::Info;
  options.directives = {{"lib::chatty", base::log::Level::Info}};
  const base::log::LogCapture log(std::move(options));
  RuntimeConfig config = default_runtime_config();
  config.log_reload_handle = log.handle();
  // Taken before the change for the comparison at the end. The size check that follows makes sure
  // that the comparison is not between two empty lists.
  const auto named = log.handle().named_directives();
  ASSERT_EQ(named.size(), 1u);
  ASSERT_TRUE(config.set_log_level(base::log::Level::Debug));
  EXPECT_EQ(log.handle().default_level(), base::log::Level::Debug);
  EXPECT_EQ(log.handle().named_directives(), named);
}

TEST(RuntimeConfig, SetLogLevelReportsAGoneLogging) {
  RuntimeConfig config = default_runtime_config();
  config.log_reload_handle.emplace();  // refers to no logging
  const auto result = config.set_log_level(base::log::Level::Debug);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "subscriber no longer exists");
}

// A config for the writer tests, with values chosen to be hard to write as TOML. A change here
// also changes the text expected in "runtime_config_full.toml".
RuntimeConfig full_config() {
  RuntimeConfig config = default_runtime_config();
  config.api = "m2-api.example.test";
  config.upgrade_url = "downloads.example.test:8443/mirror";
  config.login_as = LoginAs{"alice@example.test", "hunter2", "731904"};
  config.azure_client_id = "00000000-0000-4000-8000-000000000000";
  config.connect_immediately = false;
  config.allowed_ips_override = std::vector<IpNetwork>{
      boost::asio::ip::make_network_v4("10.0.0.0/8"),
      boost::asio::ip::make_network_v6("fd00::/8")};
  // A quote, a tab and a line break, none of which can be copied plainly between single quotes in
  // every case: TOML literal strings have no escapes and end at the next quote.
  config.allowed_users = {"alice@example.test", "o'brien", "tab\there", "line\nbreak"};
  config.mtu = 1280;
  config.storage_path = "C:\\ProgramData\\Marrowgate";
  config.log_out = true;
  config.no_dns = true;
  config.single_user = true;
  // The largest 64-bit value lies beyond the signed TOML integers, so the writer has to put it out
  // as a string, which the reader accepts.
  config.tunnel_threads = 18446744073709551615u;
  config.ignore_probes = true;
  config.log_filter = data_model::LogLevel::Debug;
  config.log_dir = std::filesystem::path("C:\\ProgramData\\Marrowgate\\logs\\it's");
  config.telemetry_endpoint = "https://telemetry.example.test/telemetry/agent/";
  config.telemetry_enabled = false;
  config.storage_encryption = false;
  config.probe_timer = 5;
  // Run-time members never show in the text.
  config.log_reload_handle.emplace();
  config.plain_http = true;
  config.log_configs = true;
  return config;
}

// Compared with a stored file as a whole, so a changed default, a new key or another layout needs
// that file updated too.
TEST(RuntimeConfig, TomlTextOfTheDefaults) {
  EXPECT_EQ(runtime_config_to_toml(default_runtime_config()),
            testdata("runtime_config_defaults.toml"));
}

TEST(RuntimeConfig, TomlTextOfAFullConfig) {
  EXPECT_EQ(runtime_config_to_toml(full_config()), testdata("runtime_config_full.toml"));
}

TEST(RuntimeConfig, TomlTextRedactsTheLoginSecrets) {
  const std::string text = runtime_config_to_toml(full_config());
  EXPECT_THAT(text, Not(HasSubstr("hunter2")));
  EXPECT_THAT(text, Not(HasSubstr("731904")));
  // The user name stays readable; the password and the code are each replaced by the same word.
  EXPECT_THAT(text, HasSubstr("'alice@example.test',\n    'redacted',\n    'redacted',\n"));

  RuntimeConfig without_code = full_config();
  // With no code set, the text must come out the same, so it does not reveal whether there was
  // one.
  without_code.login_as->one_time_code.reset();
  EXPECT_EQ(runtime_config_to_toml(without_code), text);
}

// The secrets read back as 'redacted', so the configs cannot be equal as a whole. The texts are
// compared instead, along with the two members whose characters are hardest to escape.
TEST(RuntimeConfig, TomlTextReadsBack) {
  const std::string text = runtime_config_to_toml(full_config());
  const auto config = parse(text);
  ASSERT_TRUE(config) << config.error().log_text();
  EXPECT_EQ(runtime_config_to_toml(*config), text);
  EXPECT_EQ(config->allowed_users, full_config().allowed_users);
  EXPECT_EQ(config->log_dir, full_config().log_dir);
}

TEST(RuntimeConfig, CredentialsExposureWarning) {
  const TempDir dir;
  const auto path = dir.write("agent.toml", "login_as = ['a', 'b', 'c']\n");
  // The function takes the credentials from this object and uses the path for the permissions, so
  // the content of the file plays no part in the results below.
  RuntimeConfig config = default_runtime_config();
  using std::filesystem::perms;

  // The group may read the file, but the config has no credentials yet, so the permissions alone
  // must not cause a warning.
  std::filesystem::permissions(path, perms::owner_read | perms::owner_write | perms::group_read);
  EXPECT_FALSE(credentials_exposure_warning(path, config)) << "no login_as, nothing to hide";

  config.login_as = LoginAs{"a", "b", "c"};
  const auto warning = credentials_exposure_warning(path, config);
  ASSERT_TRUE(warning);
  EXPECT_THAT(*warning, HasSubstr(path.string()));
  // Looks for the password with its quotes, as a bare "b" could well occur in the path.
  EXPECT_THAT(*warning, Not(HasSubstr("'b'")));

  // The read bit for others is tried without the one for the group, to show that either is enough.
  std::filesystem::permissions(path, perms::owner_read | perms::others_read);
  EXPECT_TRUE(credentials_exposure_warning(path, config));

  std::filesystem::permissions(path, perms::owner_read | perms::owner_write);
  EXPECT_FALSE(credentials_exposure_warning(path, config));

  // The config does hold credentials here; the missing file is the reason that no warning comes.
  EXPECT_FALSE(credentials_exposure_warning(dir.path() / "missing.toml", config));
}

}  // namespace
}  // namespace manager
