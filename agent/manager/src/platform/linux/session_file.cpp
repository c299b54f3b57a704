/*
 * Answers which sessions exist and who owns them, from a JSON file if there is one and otherwise
 * from utmp. FileSessionSource holds only the options and takes a fresh SessionReading for a call;
 * that reading keeps the sessions, or the error of getting them, and answers from memory. Callers
 * that list sessions and then query them should hold one snapshot, because separate calls on the
 * source may see different sets.
 */
#include "manager/src/platform/linux/session_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <utmpx.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <boost/describe/class.hpp>

#include "base/json/json.hpp"
#include "manager/src/platform/host_name.hpp"
#include "manager/src/platform/linux/errno_error.hpp"
#include "manager/src/platform/unique_fd.hpp"
#include "manager/src/platform/private_files.hpp"

namespace manager::platform {

namespace session_file {

struct SessionRecord {
  std::uint32_t id = 0;
  std::string station;
  std::uint32_t state = 0;
  std::string user;
  // Optional so that a missing domain, which is replaced by the default one, differs from a domain
  // given as an empty string, which stays empty.
  std::optional<std::string> domain;
};
BOOST_DESCRIBE_STRUCT(SessionRecord, (), (id, station, state, user, domain))

struct SessionRecordJson : base::json::RecordTraits {
  // These fields may be left out of the file and then keep the initial values of SessionRecord.
  // `id` is not among them.
  static constexpr std::array fields{
      base::json::Field{.name = "station", .flags = base::json::kDefault},
      base::json::Field{.name = "state", .flags = base::json::kDefault},
      base::json::Field{.name = "user", .flags = base::json::kDefault},
  };
};
// Ties the traits to SessionRecord through the return type. It stands in the record's own
// namespace, where argument-dependent lookup can find it.
SessionRecordJson json_record(std::type_identity<SessionRecord>);

struct FileRecord {
  std::vector<SessionRecord> sessions;
};
BOOST_DESCRIBE_STRUCT(FileRecord, (), (sessions))

}  // namespace session_file

namespace {

// Pairs the listed entry with the two texts that `query` hands out for it.
struct Session {
  SessionEntry entry;
  std::string user;
  std::string domain;
};

// A user session of utmp whose process still runs.
bool alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// The utmp text fields have a fixed width and carry no terminating zero when full, so the length
// is bounded by the field size.
std::string fixed_text(const char* data, std::size_t size) { return std::string(data, ::strnlen(data, size)); }

// One reading of the sessions (or the error of taking it), answering every
// call of a walk.
class SessionReading final : public SessionSource {
 public:
  explicit SessionReading(base::Result<std::vector<Session>, OsError> sessions) : sessions_(std::move(sessions)) {}

  base::Result<std::vector<SessionEntry>, OsError> enumerate() const override {
    if (!sessions_) return std::unexpected(sessions_.error());
    std::vector<SessionEntry> out;
    for (const auto& s : *sessions_) out.push_back(s.entry);
    return out;
  }

  base::Result<std::string, OsError> query(std::uint32_t id, SessionInfoClass info) const override {
    if (sessions_) {
      for (const auto& s : *sessions_) {
        // The first entry with the id wins if a file repeats one. Any class other than UserName is
        // answered with the domain.
        if (s.entry.id == id) return info == SessionInfoClass::UserName ? s.user : s.domain;
      }
    }
    return std::unexpected(OsError::of(OsError::kInvalidParameter));
  }

 private:
  base::Result<std::vector<Session>, OsError> sessions_;
};

// Every call reads the file (or utmp) anew; a walk takes one reading with
// `snapshot`.
class FileSessionSource final : public SessionSource {
 public:
  explicit FileSessionSource(SessionFileOptions options) : options_(std::move(options)) {}

  // The temporary reading lives until the end of the full expression, and the result is returned
  // by value, so nothing refers to it afterwards.
  base::Result<std::vector<SessionEntry>, OsError> enumerate() const override { return snapshot()->enumerate(); }

  base::Result<std::string, OsError> query(std::uint32_t id, SessionInfoClass info) const override {
    return snapshot()->query(id, info);
  }

  std::unique_ptr<const SessionSource> snapshot() const override {
    return std::make_unique<const SessionReading>(read_sessions());
  }

 private:
  std::string default_domain() const {
    // A configured function takes precedence even when it yields nothing: the domain is then empty
    // and the machine's name is not tried.
    if (options_.host_name) return options_.host_name().value_or(std::string());
    return host_name().value_or(std::string());
  }

  base::Result<std::vector<Session>, OsError> read_sessions() const {
    std::error_code ec;
    if (std::filesystem::exists(options_.sessions_file, ec)) return read_file();
    // A missing file leaves `ec` clear and leads on to utmp. An error here means that the file's
    // existence could not be determined, which must not pass for its absence.
    if (ec) return std::unexpected(os_error_from_errno(ec.value()));
    return read_utmp();
  }

  base::Result<std::vector<Session>, OsError> read_file() const {
    auto bytes = read_whole_file(options_.sessions_file);
    if (!bytes) return std::unexpected(bytes.error().error);
    const std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto parsed = base::json::from_text<session_file::FileRecord>(text);
    if (!parsed) return std::unexpected(OsError(OsError::kInvalidData, "sessions: " + parsed.error().message()));
    std::vector<Session> out;
    for (auto& r : parsed->sessions) {
      out.push_back(Session{.entry = {.id = r.id, .station = r.station, .state = static_cast<SessionState>(r.state)},
                            .user = r.user,
                            .domain = r.domain ? *r.domain : default_domain()});
    }
    return out;
  }

  base::Result<std::vector<Session>, OsError> read_utmp() const {
    // With O_NOFOLLOW a symbolic link as the last path component makes the open fail, and that is
    // reported as an error, not as an empty list.
    UniqueFd fd(::open(options_.utmp_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // A machine without a utmp file has no login records: nobody is signed in.
    if (!fd && errno == ENOENT) return std::vector<Session>();
    if (!fd) return std::unexpected(os_error_from_errno(errno));
    std::vector<Session> out;
    // Looked up once for the whole listing, since utmp records carry no domain of their own.
    const std::string domain = default_domain();
    while (true) {
      struct utmpx record {};
      const ssize_t n = ::read(fd.get(), &record, sizeof record);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(os_error_from_errno(errno));
      // Zero bytes is the end of the file; a partial record at the end is dropped and the sessions
      // gathered so far are returned.
      if (n != static_cast<ssize_t>(sizeof record)) break;
      // Records can outlive their process, so the pid is probed with signal 0, which delivers
      // nothing. EPERM counts as alive because the process exists but belongs to someone else. The
      // probe requires a positive pid, as kill gives 0 and negative values the meaning of process
      // groups.
      if (record.ut_type != USER_PROCESS || !alive(record.ut_pid)) continue;
      // A record without a session number falls back to its pid: session 0 with pid 812 is listed
      // as id 812.
      const auto id = static_cast<std::uint32_t>(record.ut_session != 0 ? record.ut_session : record.ut_pid);
      out.push_back(Session{.entry = {.id = id, .station = fixed_text(record.ut_line, sizeof record.ut_line)},
                            .user = fixed_text(record.ut_user, sizeof record.ut_user),
                            .domain = domain});
    }
    return out;
  }

  SessionFileOptions options_;
};

}  // namespace

std::shared_ptr<const SessionSource> make_file_session_source(SessionFileOptions options) {
  return std::make_shared<const FileSessionSource>(std::move(options));
}

// Only the JSON path is set here; the utmp path and the host name lookup keep their defaults.
std::shared_ptr<const SessionSource> make_session_source(const std::string& platform_dir) {
  return make_file_session_source({.sessions_file = std::filesystem::path(platform_dir) / kSessionsFile});
}

}  // namespace manager::platform
