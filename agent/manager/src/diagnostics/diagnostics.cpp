/*
 * Builds a zip of diagnostics inside a private temporary folder and hands both to the caller as
 * one package. The entries of the source directory are listed first; four collection steps then
 * write their own files into the same folder, sharing one build state that gathers the pack list
 * and the files to delete. Packing follows the order of that list, and the loose files are removed
 * once the archive is finished. A failed collection step is only logged, while a failure to set
 * up, list or pack removes the folder and fails the package. File, registry and routing calls run
 * through spawn_blocking, off the coroutine's own thread.
 */
#include "manager/src/diagnostics/diagnostics.hpp"

#include <array>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/codec/utf.hpp"
#include "base/log/log.hpp"
#include "manager/src/device/device_registry.hpp"
#include "manager/src/diagnostics/diagnostics_zip.hpp"
#include "manager/src/storage/key.hpp"
#include "manager/src/storage/legacy.hpp"
#include "manager/src/storage/open.hpp"

namespace manager::diagnostics {

namespace {

constexpr std::string_view kLogTarget = "manager::diagnostics";

using base::async::Awaitable;
using base::async::spawn_blocking;

constexpr std::string_view kApplicationXml = "application.xml";
constexpr std::string_view kSecurityXml = "security.xml";
constexpr std::string_view kTrayLog = "agent-tray.log";
constexpr std::string_view kAgentToml = "agent.toml";
constexpr std::string_view kInstalledSoftware = "installed-software.json";
constexpr std::string_view kRoutingTable = "routing-table.txt";
// One buffer of this size serves all entries of an archive, so memory use does not grow with the
// size of the files.
constexpr std::size_t kReadBuffer = 64 * 1024;
// Shared by the creation of a folder and the removal of leftovers. If the two used different
// prefixes, old folders would no longer be found.
constexpr std::string_view kPackageFolderPrefix = "marrowgate-diagnostics";

base::Error os_error(const platform::OsError& error) { return base::Error(error.message()); }

// One path of the pack list. The tray log lies in its user's hands: it is
// opened only as that user's own regular file.
struct PackItem {
  // An ordinary item, opened as a regular file; if that fails, the whole package fails.
  explicit PackItem(std::filesystem::path p) : path(std::move(p)) {}
  // The tray log of an account, when it has one.
  static PackItem tray_log_of(const std::optional<platform::UserFile>& file) {
    // Without a tray log the bare name stands in as the path. The item has no owner then, which
    // open_item turns into an empty directory entry, so the archive shows that the log was looked
    // for.
    PackItem item(file ? file->path : std::filesystem::path(std::string(kTrayLog)));
    item.tray_log = true;
    if (file) {
      item.home = file->home;
      item.owner = file->owner;
    }
    return item;
  }

  std::filesystem::path path;
  // For the tray log: where the walk to it starts, and its user.
  std::filesystem::path home;
  // Empty when the account has no tray log; open_item then opens nothing.
  std::optional<std::uint32_t> owner;
  bool tray_log = false;
};

// The state of one package while it is built.
struct Build {
  // Refers to the sources held by compile_diagnostics_package, so a build must not outlive that
  // call.
  DiagnosticsSources& sources;
  std::filesystem::path folder;
  // The order here is the order in the archive: source files first, then what the steps add.
  std::vector<PackItem> pack;
  // Each file a step managed to create, whether or not it was packed, so that all can be deleted
  // after packing.
  std::vector<std::filesystem::path> staging;
};

// Creates a staging file in the package's folder.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the build is compile_diagnostics_package's, which awaits each step at once
Awaitable<base::Result<platform::OutputFile, platform::OsError>> create_staging(Build& build, std::string_view name,
                                                                            bool pack_now) {
  // The lambda takes the path by reference, which is valid because the coroutine's frame keeps it
  // until the awaited work is done.
  std::filesystem::path path = build.folder / name;
  auto file = co_await spawn_blocking([&path] { return platform::OutputFile::create_new(path); });
  if (file) {
    // Noted as soon as the file exists, so it is cleaned up even if the rest of the step fails.
    build.staging.push_back(path);
    // With `pack_now` the file is on the list before it has any content. If its step fails later,
    // it is still packed with whatever had been written by then.
    if (pack_now) build.pack.push_back(PackItem{path});
  }
  co_return file;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the caller's file, which it holds while it awaits this
Awaitable<base::Result<void, platform::OsError>> write_text(platform::OutputFile& file, std::string text) {
  // The text was passed by value and lives in this coroutine's frame, so the reference stays good
  // while the blocking thread writes.
  co_return co_await spawn_blocking([&file, &text] { return file.write_all(text); });
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the caller's file, which it holds while it awaits this
Awaitable<base::Result<void, platform::OsError>> close_file(platform::OutputFile& file) {
  // Closing is a step with a result of its own, so that an error reported at this point is not
  // lost.
  co_return co_await spawn_blocking([&file] { return file.close(); });
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the build is compile_diagnostics_package's, which awaits each step at once
Awaitable<base::Result<void, platform::OsError>> compile_event_logs(Build& build, std::optional<std::string> user_name) {
  // Both files are created before the first export, so the archive holds both names even when an
  // export fails.
  auto application = co_await create_staging(build, kApplicationXml, true);
  if (!application) co_return std::unexpected(application.error());
  auto security = co_await create_staging(build, kSecurityXml, true);
  if (!security) co_return std::unexpected(security.error());
  DiagnosticsSources& sources = build.sources;
  {
    // The inner block ends the life of the export output before the file under it is closed below.
    FileExportOutput output(*application);
    auto exported = co_await sources.export_events(output, sources.events->subscribe_application_last_day(),
                                                   sources.clock);
    // A failed export ends the step: what follows, including the tray log, is skipped.
    if (!exported) co_return exported;
  }
  {
    FileExportOutput output(*security);
    auto exported = co_await sources.export_events(output, sources.events->subscribe_security_logons_last_day(),
                                                   sources.clock);
    if (!exported) co_return exported;
  }
  // Without a user name there is no tray log entry at all; with a name but no log, an empty
  // directory entry takes its place.
  if (user_name) {
    std::optional<platform::UserFile> tray_log = sources.tray_log(*user_name);
    build.pack.push_back(PackItem::tray_log_of(tray_log));
  }
  if (auto closed = co_await close_file(*application); !closed) co_return closed;
  co_return co_await close_file(*security);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): compile_diagnostics_package holds both and awaits each step at once
Awaitable<base::Result<void, platform::OsError>> compile_runtime_config(Build& build, const RuntimeConfig& config) {
  auto file = co_await create_staging(build, kAgentToml, true);
  if (!file) co_return std::unexpected(file.error());
  // The text that leaves the machine: the login's password and one-time
  // code are written as "redacted".
  if (auto written = co_await write_text(*file, runtime_config_to_toml(config)); !written) co_return written;
  co_return co_await close_file(*file);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the build is compile_diagnostics_package's, which awaits each step at once
Awaitable<base::Result<void, base::Error>> compile_installed_software(Build& build) {
  // Unlike the other steps this one returns base::Error, because the software list fails with an
  // error type of its own; the file errors are converted to match.
  auto file = co_await create_staging(build, kInstalledSoftware, true);
  if (!file) co_return std::unexpected(os_error(file.error()));
  auto registry = build.sources.registry;
  // Blocks while it reads the registry, hence the blocking thread. The lambda holds its own copy
  // of the registry handle.
  auto apps = co_await spawn_blocking([registry] { return device::installed_software(*registry); });
  // One entry that cannot be opened fails the whole list. The file is already on the pack list, so
  // the archive then holds it without content.
  if (!apps) co_return base::fail(apps.error().message());
  if (auto written = co_await write_text(*file, device::installed_software_json(*apps)); !written) {
    co_return std::unexpected(os_error(written.error()));
  }
  if (auto closed = co_await close_file(*file); !closed) co_return std::unexpected(os_error(closed.error()));
  co_return base::Result<void>{};
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the build is compile_diagnostics_package's, which awaits each step at once
Awaitable<base::Result<void, platform::OsError>> compile_routing_table(Build& build) {
  // The table is read before the file is created, so when it cannot be read no file is left
  // behind.
  auto ip_helper = build.sources.ip_helper;
  auto rows = co_await spawn_blocking([ip_helper] { return ip_helper->forward_table(); });
  if (!rows) co_return std::unexpected(platform::OsError::of(rows.error()));
  auto file = co_await create_staging(build, kRoutingTable, false);
  if (!file) co_return std::unexpected(file.error());
  std::string text;
  // The rows that send traffic somewhere, as the file has always listed.
  for (const platform::RouteEntry& row : *rows) {
    if (!row.refuses) text += route_line(row) + "\n";
  }
  if (auto written = co_await write_text(*file, std::move(text)); !written) co_return written;
  if (auto closed = co_await close_file(*file); !closed) co_return closed;
  // Only now is the file put on the list, after it was written and closed. Unlike the other steps,
  // a failure here leaves no partial file in the archive.
  build.pack.push_back(PackItem{build.folder / kRoutingTable});
  co_return base::Result<void, platform::OsError>{};
}

// The path's last component, or a fresh UUID when it has none or it is not
// valid text.
std::string entry_name(const std::filesystem::path& path, base::codec::RandomSource& random) {
  const std::string name = path.filename().string();
  // "." and ".." count as no name, because as entry names they would point to a directory instead
  // of naming one. Names that are not valid UTF-8 are replaced as a whole, not repaired.
  if (name.empty() || name == "." || name == ".." || !base::codec::is_utf8(name)) return base::codec::uuid_v4(random);
  return name;
}

// A trailing slash is what marks a directory in a zip: "agent-tray.log" becomes "agent-tray.log/".
// A name that already ends in either kind of slash is left alone.
std::string directory_name(std::string name) {
  if (!name.ends_with('/') && !name.ends_with('\\')) name += '/';
  return name;
}

// Opens what `item` names: nothing makes it an empty directory entry.
base::Result<std::optional<platform::InputFile>> open_item(const PackItem& item) {
  // For ordinary files an open error is returned and ends the packing; only the tray log may be
  // missing.
  if (!item.tray_log) {
    auto file = platform::InputFile::open_regular(item.path);
    if (!file) return base::fail(fmt::format("opening {}", item.path.string()), os_error(file.error()));
    return std::move(*file);
  }
  if (!item.owner) return std::optional<platform::InputFile>();
  // Opened with the home folder and the expected owner, because that user controls the path and
  // could have put something else there.
  auto file = platform::InputFile::open_users_own(item.home, item.path, *item.owner);
  if (file) {
    // Only the end of the log is kept, up to kTrayLogTail. If this fails the file was already
    // open, and the error fails the package, unlike a failed open.
    if (auto tail = file->keep_tail(kTrayLogTail); !tail) {
      return base::fail(fmt::format("reading {}", item.path.string()), os_error(tail.error()));
    }
    return std::optional<platform::InputFile>(std::move(*file));
  }
  // A log that does not exist is normal and passes silently. Other reasons are logged, and in both
  // cases an empty directory entry is written.
  if (file.error().code != platform::OsError::kFileNotFound && file.error().code != platform::OsError::kPathNotFound) {
    MG_WARN("Leaving out the tray log {}: {}", item.path.string(), file.error().message());
  }
  return std::optional<platform::InputFile>();
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the build is compile_diagnostics_package's, which awaits each step at once
Awaitable<base::Result<void>> pack_files(Build& build, platform::OutputFile archive) {
  // The writer takes over the archive file. The time is read once, so all entries carry the same
  // one, not the files' own times.
  ZipWriter zip(std::move(archive), dos_date_time(build.sources.clock->wall_now()));
  std::vector<std::uint8_t> buffer(kReadBuffer);
  for (const PackItem& item : build.pack) {
    const std::string name = entry_name(item.path, build.sources.random);
    // Captures by reference are good here because the loop awaits the work before it moves on. The
    // return type is spelled out since the branches return different types.
    auto added = co_await spawn_blocking([&]() -> base::Result<void> {
      auto file = open_item(item);
      if (!file) return std::unexpected(file.error());
      // The result holds an optional: the first star reaches the optional, the second the open
      // file.
      if (*file) {
        MG_DEBUG("adding file {} as {} ...", item.path.string(), name);
        return zip.add_file(name, **file, buffer);
      }
      MG_DEBUG("adding dir {} as {} ...", item.path.string(), name);
      return zip.add_directory(directory_name(name));
    });
    // The first item that fails stops the packing, and the caller then removes the folder with the
    // unfinished archive.
    if (!added) co_return added;
  }
  co_return co_await spawn_blocking([&zip] { return zip.finish(); });
}

// The entries of the folder, in the order of its listing.
base::Result<std::vector<std::filesystem::path>> list_source(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> paths;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // The error_code forms are used, so nothing throws. An error while opening or advancing ends the
  // loop and is reported below, so a partly read listing is never returned as if complete.
  for (std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (!kept_out_of_package(it->path().filename().string())) paths.push_back(it->path());
  }
  if (ec) return base::fail(fmt::format("Unable to list {}", dir.string()), base::Error(ec.message()));
  return paths;
}

// Errors are ignored on purpose: the archive is already complete, and a file that stays behind
// still lies in the package's folder.
Awaitable<void> remove_files(std::vector<std::filesystem::path> paths) {
  co_await spawn_blocking([&paths] {
    for (const auto& path : paths) {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  });
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the folder's owner awaits this at once
Awaitable<void> remove_folder(platform::PrivateTempDir& folder) {
  co_await spawn_blocking([&folder] { folder.remove(); });
}

// The four collection steps; each logs its own failure and the package goes on.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): compile_diagnostics_package holds all three and awaits this at once
Awaitable<void> collect(Build& build, const std::optional<std::string>& user_name, const RuntimeConfig& config) {
  // The order of the steps decides the order of their files in the archive. A failed step does not
  // stop the next one.
  if (auto done = co_await compile_event_logs(build, user_name); !done) {
    MG_WARN("Non-fatal error compiling diagnostics: {}", done.error().message());
  }
  if (auto done = co_await compile_runtime_config(build, config); !done) {
    MG_WARN("Non-fatal error compiling runtime config: {}", done.error().message());
  }
  if (auto done = co_await compile_installed_software(build); !done) {
    MG_WARN("Non-fatal error compiling installed software: {}", done.error().diagnostic());
  }
  if (auto done = co_await compile_routing_table(build); !done) {
    MG_WARN("Non-fatal error compiling routing table: {}", done.error().message());
  }
}

}  // namespace

// The archive lies inside the folder, so its path is good only as long as the folder exists.
DiagnosticsPackage::DiagnosticsPackage(platform::PrivateTempDir folder, std::filesystem::path archive)
    : folder_(std::move(folder)), archive_(std::move(archive)) {}

// Removes the folder and the archive with it; call it once the archive is no longer needed.
Awaitable<void> DiagnosticsPackage::discard() { co_await remove_folder(folder_); }

Awaitable<base::Result<DiagnosticsPackage>> compile_diagnostics_package(std::optional<std::string> user_name,
                                                                       // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by its caller, which holds the configuration
                                                                       const RuntimeConfig& config,
                                                                       std::filesystem::path source_dir,
                                                                       DiagnosticsSources sources) {
  MG_INFO("Compiling diagnostics package...");
  const std::filesystem::path temp_root = sources.temp_root;
  // Created before anything else, so each later failure has just this one folder to remove.
  auto folder = co_await spawn_blocking(
      [&temp_root] { return platform::PrivateTempDir::create(temp_root, kPackageFolderPrefix); });
  if (!folder) co_return base::fail("Unable to create a folder for the package", os_error(folder.error()));
  // A random name in the same folder. The archive is not on the pack list, so it never packs
  // itself.
  const std::filesystem::path archive_path = folder->path() / (base::codec::uuid_v4(sources.random) + ".zip");
  auto archive = co_await spawn_blocking([&archive_path] { return platform::OutputFile::create_new(archive_path); });
  if (!archive) {
    co_await remove_folder(*folder);
    co_return base::fail("Unable to create the archive", os_error(archive.error()));
  }
  // A source directory that cannot be listed fails the package, since its files are the core of
  // it; the steps after it are extras.
  auto listing = co_await spawn_blocking([&source_dir] { return list_source(source_dir); });
  if (!listing) {
    co_await remove_folder(*folder);
    co_return std::unexpected(listing.error());
  }

  // The folder's path is copied, while the folder itself stays here until the package takes it
  // over at the end.
  Build build{sources, folder->path(), {}, {}};
  for (auto& path : *listing) build.pack.push_back(PackItem{std::move(path)});
  co_await collect(build, user_name, config);
  auto packed = co_await pack_files(build, std::move(*archive));
  if (!packed) {
    co_await remove_folder(*folder);
    co_return std::unexpected(packed.error());
  }
  // Must wait until packing is done, because pack_files opens the staging files by path. Source
  // files are not on this list and stay untouched.
  co_await remove_files(std::move(build.staging));
  co_return DiagnosticsPackage(std::move(*folder), archive_path);
}

std::size_t remove_leftover_packages(const std::filesystem::path& temp_root) {
  return platform::PrivateTempDir::remove_leftovers(temp_root, kPackageFolderPrefix);
}

std::string route_line(const platform::RouteEntry& route) {
  const auto optional = [](const auto& value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
  };
  return fmt::format("Route {{ destination: {}, prefix: {}, gateway: {}, ifindex: {}, metric: {}, luid: {} }}",
                     route.destination.to_string(), route.prefix_length,
                     route.gateway ? fmt::format("Some({})", route.gateway->to_string()) : std::string("None"),
                     optional(route.interface_index), optional(route.metric), optional(route.interface_luid));
}

// Decides by name alone which files of the source directory stay out: the key, the databases, the
// legacy storage and their copies. A new file that holds secrets must be added here, or it will be
// packed.
bool kept_out_of_package(std::string_view file_name) {
  for (const std::string_view companion : {"-journal", "-wal", "-shm"}) {
    // The companion ending is cut off first, so that the tests below see the name of the main
    // file: "agent.bak-wal" becomes "agent.bak" and is kept out too.
    if (file_name.ends_with(companion)) file_name.remove_suffix(companion.size());
  }
  const std::string key(storage::kKeyFileName);
  if (file_name == key || file_name.starts_with(key + ".tmp-") || file_name == storage::kLegacyStorageFileName ||
      file_name == storage::kEncryptedDatabaseFileName || file_name == storage::kPlainDatabaseFileName) {
    return true;
  }
  // Databases and key files set aside: "agent.bak", "key.20250301T120000Z-1.bak".
  for (const std::string_view database : {storage::kEncryptedDatabaseFileName, storage::kPlainDatabaseFileName}) {
    // The stem is the name up to its last dot. The two tests may share a dot: for the stem
    // "agent", "agent.bak" passes both, as does a name with a time stamp in the middle, while
    // "agent.toml" fails the second and is packed.
    const std::string stem(database.substr(0, database.rfind('.')));
    if (file_name.starts_with(stem + ".") && file_name.ends_with(".bak")) return true;
  }
  // The key's full name is used here, not a stem, and only names ending in ".bak" match; its
  // temporary files were caught above.
  return file_name.starts_with(key + ".") && file_name.ends_with(".bak");
}

}  // namespace manager::diagnostics
