#include "support/fake_mg/zip_reader.hpp"

#include <zip.h>

#include <fstream>
#include <memory>

namespace fake_mg {

namespace {

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::string error_text(zip_error_t* error) { return zip_error_strerror(error); }

}  // namespace

std::expected<std::vector<ZipEntry>, std::string> read_zip(std::string_view archive) {
  // libzip takes no bytes at all for an empty archive; an upload of nothing
  // is none.
  if (archive.empty()) return std::unexpected(std::string("no bytes"));
  zip_error_t error;
  zip_error_init(&error);
  // The source borrows the bytes; `archive` outlives every use below.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (source == nullptr) {
    std::string text = error_text(&error);
    zip_error_fini(&error);
    return std::unexpected(text);
  }
  std::unique_ptr<zip_t, ArchiveCloser> zip(zip_open_from_source(source, ZIP_CHECKCONS | ZIP_RDONLY, &error));
  if (!zip) {
    zip_source_free(source);
    std::string text = error_text(&error);
    zip_error_fini(&error);
    return std::unexpected(text);
  }
  zip_error_fini(&error);

  std::vector<ZipEntry> entries;
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(zip.get(), static_cast<zip_uint64_t>(i), 0, &stat) != 0) {
      return std::unexpected(std::string("entry ") + std::to_string(i) + ": " + zip_strerror(zip.get()));
    }
    ZipEntry entry;
    entry.name = stat.name;
    entry.directory = entry.name.ends_with('/');
    entry.method = stat.comp_method;
    std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(i), 0));
    if (!file) return std::unexpected(entry.name + ": " + zip_strerror(zip.get()));
    entry.content.resize(stat.size);
    zip_uint64_t done = 0;
    while (done < stat.size) {
      const zip_int64_t n = zip_fread(file.get(), entry.content.data() + done, stat.size - done);
      if (n <= 0) return std::unexpected(entry.name + ": " + zip_file_strerror(file.get()));
      done += static_cast<zip_uint64_t>(n);
    }
    // Reading to the end is what makes libzip compare the CRC.
    char extra = 0;
    if (zip_fread(file.get(), &extra, 1) != 0) {
      return std::unexpected(entry.name + ": " + zip_file_strerror(file.get()));
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

const ZipEntry* find_entry(const std::vector<ZipEntry>& entries, std::string_view name) {
  for (const auto& entry : entries) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

std::expected<void, std::string> extract_zip(const std::vector<ZipEntry>& entries,
                                             const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(folder.string() + ": " + error.message());
  for (const auto& entry : entries) {
    if (entry.directory) continue;
    const std::filesystem::path name(entry.name);
    // The agent's archives are flat; anything else is not written anywhere.
    if (name.empty() || name.has_parent_path() || name == "." || name == "..") {
      return std::unexpected("entry with a path: " + entry.name);
    }
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out << entry.content;
    if (!out) return std::unexpected("cannot write " + (folder / name).string());
  }
  return {};
}

std::optional<std::string> uploaded_file(const RecordedRequest& upload) {
  auto parts = upload.multipart();
  if (!parts) return std::nullopt;
  for (auto& part : *parts) {
    if (part.name == "file") return std::move(part.content);
  }
  return std::nullopt;
}

}  // namespace fake_mg
