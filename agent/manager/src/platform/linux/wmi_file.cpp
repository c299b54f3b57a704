/*
 * Answers WMI queries from a table instead of a query engine: the query text is a key, and its
 * rows are stored JSON texts. Each connect builds the table from this machine's facts, lays the
 * optional JSON file over it, and hands the chosen namespace to a connection that owns its copy.
 * Namespaces and queries are folded both when stored and when looked up, so both sides must use
 * the same fold. The COM part keeps just enough state, per thread and per process, to return the
 * expected codes.
 */
#include "manager/src/platform/linux/wmi_file.hpp"

#include <atomic>
#include <optional>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "manager/src/platform/linux/machine_facts.hpp"
#include "manager/src/platform/memory_registry.hpp"
#include "manager/src/platform/platform_folder.hpp"

namespace manager::platform {

namespace {

constexpr std::string_view kLogTarget = "manager::platform::linux::wmi_file";

constexpr std::string_view kCimv2 = "ROOT\\CIMV2";
constexpr std::string_view kVolumeEncryption = "ROOT\\CIMV2\\Security\\MicrosoftVolumeEncryption";

std::string fold(std::string_view text) { return fold_ascii_case(text); }

// Writes the key even when the fact is unknown, so a row keeps all its columns.
void text_or_null(base::json::Writer& writer, std::string_view key, const std::optional<std::string>& text) {
  writer.key(key);
  if (text) {
    writer.string(*text);
  } else {
    writer.null();
  }
}

class FileWmiConnection final : public WmiConnection {
 public:
  explicit FileWmiConnection(std::map<std::string, std::vector<std::string>> answers) : answers_(std::move(answers)) {}

  // Compares the whole text, so spacing and column order count and only ASCII case is ignored. An
  // unknown query gives zero rows, not an error.
  base::Result<std::vector<std::string>> query(std::string_view wql) override {
    auto found = answers_.find(fold(wql));
    if (found == answers_.end()) return std::vector<std::string>{};
    return found->second;
  }

 private:
  std::map<std::string, std::vector<std::string>> answers_;
};

// COM's state: per thread how often it was set up, per process whether
// security was set.
thread_local int apartment_depth = 0;
std::atomic<bool> security_set{false};

}  // namespace

// Works on answers in place and stops at the first bad entry, so a failure can leave earlier
// entries applied. Callers that need all or nothing must pass a copy, as connect does.
base::Result<void> load_wmi_json(WmiAnswers& answers, std::string_view json) {
  auto document = base::json::parse(json);
  if (!document) return base::fail(document.error().message());
  const base::json::Value root = document->root();
  if (!root.is_object()) return base::fail("the file must hold an object of namespaces");
  for (const base::json::Member name_space : root.members()) {
    const base::json::Value queries = name_space.value();
    if (!queries.is_object()) {
      return base::fail(fmt::format("namespace \"{}\": must be an object of queries", name_space.key().as_string()));
    }
    // Creates the namespace even when its object is empty, which is enough for connect to accept
    // it.
    auto& table = answers[fold(name_space.key().as_string())];
    for (const base::json::Member query : queries.members()) {
      const base::json::Value rows = query.value();
      std::vector<std::string> texts;
      bool rows_ok = rows.is_array();
      if (rows_ok) {
        for (const base::json::Value row : rows.elements()) {
          if (!row.is_object()) rows_ok = false;
          texts.emplace_back(row.raw());
        }
      }
      if (!rows_ok) {
        return base::fail(fmt::format("query \"{}\": must be an array of objects", query.key().as_string()));
      }
      // Replaces the whole row list rather than adding to it. An empty array therefore removes the
      // rows of a built-in answer, and of two keys that differ only in case the later one wins.
      table[fold(query.key().as_string())] = std::move(texts);
    }
  }
  return {};
}

WmiAnswers seed_wmi(const std::filesystem::path& root) {
  WmiAnswers answers;
  auto& cimv2 = answers[fold(kCimv2)];
  {
    std::string row;
    base::json::Writer writer(row);
    writer.begin_object();
    text_or_null(writer, "Manufacturer", read_dmi(root, "sys_vendor"));
    text_or_null(writer, "Model", read_dmi(root, "product_name"));
    text_or_null(writer, "Name", read_hostname(root));
    writer.end_object();
    // The key must repeat the caller's query word for word apart from case; a change on either
    // side silently turns the answer into no rows.
    cimv2[fold("SELECT Manufacturer, Model, Name FROM Win32_ComputerSystem")] = {row};
  }
  {
    std::string row;
    base::json::Writer writer(row);
    writer.begin_object();
    text_or_null(writer, "SerialNumber", read_dmi(root, "product_serial"));
    writer.end_object();
    cimv2[fold("Select SerialNumber From win32_bios")] = {row};
  }
  auto& encryption = answers[fold(kVolumeEncryption)];
  // Doubled braces are literal ones for fmt, so the row reads {"ProtectionStatus":1} with a
  // number, not a string.
  encryption[fold("SELECT ProtectionStatus FROM Win32_EncryptableVolume WHERE DriveLetter = 'C:'")] = {
      fmt::format(R"({{"ProtectionStatus":{}}})", root_on_dm_crypt(root) ? 1 : 0)};
  return answers;
}

FileWmi::FileWmi(std::filesystem::path file, std::filesystem::path root)
    : file_(std::move(file)), root_(std::move(root)) {}

base::Result<std::unique_ptr<WmiConnection>> FileWmi::connect(std::string_view name_space) {
  WmiAnswers answers = seed_wmi(root_);
  std::error_code ec;
  // With an error code, exists does not throw, and a failed check counts as no file. An absent
  // file is normal and gives no warning.
  if (std::filesystem::exists(file_, ec)) {
    const std::optional<std::string> text = read_file_text(file_);
    // The file is loaded into a copy, so one bad entry discards the file as a whole and the
    // machine's facts stay intact.
    WmiAnswers from_file = answers;
    base::Result<void> loaded = text ? load_wmi_json(from_file, *text) : base::fail("the file cannot be read");
    if (loaded) {
      answers = std::move(from_file);
    } else {
      MG_WARN("Ignoring the WMI file {}: {}", file_.string(), loaded.error().message());
    }
  }
  auto found = answers.find(fold(name_space));
  if (found == answers.end()) return base::fail("Invalid namespace (0x8004100E)");
  return std::make_unique<FileWmiConnection>(std::move(found->second));
}

// The first call on a thread returns kSOk, nested ones kSFalse. Both raise the depth, so each
// needs its own uninitialize: after two calls and two releases the next call returns kSOk again.
std::int32_t LinuxCom::initialize_apartment() { return apartment_depth++ == 0 ? kSOk : kSFalse; }

// The exchange lets exactly one caller in the process see false, even when threads race.
// uninitialize does not reset the flag.
std::int32_t LinuxCom::initialize_security() { return security_set.exchange(true) ? kRpcETooLate : kSOk; }

void LinuxCom::uninitialize() {
  // A surplus call is ignored; a negative depth would make the next first setup return kSFalse.
  if (apartment_depth > 0) --apartment_depth;
}

std::string LinuxCom::describe(std::int32_t hresult) const {
  // The cast prints the bit pattern: -2147217394 becomes 0x8004100E instead of a negative number.
  return fmt::format("Unknown error 0x{:08X}", static_cast<std::uint32_t>(hresult));
}

std::shared_ptr<Wmi> platform_wmi() { return std::make_shared<FileWmi>(platform_file("wmi.json")); }

std::shared_ptr<Com> platform_com() { return std::make_shared<LinuxCom>(); }

}  // namespace manager::platform
