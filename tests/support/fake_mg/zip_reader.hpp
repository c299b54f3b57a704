#pragma once
// Reading a ZIP archive that a client uploaded, with an implementation of
// its own (libzip), so that a test checks the agent's archives against a
// reader the agent does not share: every entry's name, kind, method and
// content, each content checked against its CRC.
//
//   auto entries = fake_mg::read_zip(upload.content);
//   ASSERT_TRUE(entries) << entries.error();

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_mg/fake_mg.hpp"

namespace fake_mg {

struct ZipEntry {
  std::string name;
  // A name ending in "/".
  bool directory = false;
  // 0 stored, 8 Deflate.
  std::uint16_t method = 0;
  std::string content;
};

// Every entry in the central directory's order; the reader's error text
// when the bytes are no archive or an entry does not read back whole.
std::expected<std::vector<ZipEntry>, std::string> read_zip(std::string_view archive);

// The entry named `name`, or null.
const ZipEntry* find_entry(const std::vector<ZipEntry>& entries, std::string_view name);

// Writes the file entries into `folder` (made when missing) under their
// names, so that what a package holds can be searched like any file;
// directory entries are skipped. The first entry whose name would leave the
// folder, or that cannot be written, ends it with the reason.
std::expected<void, std::string> extract_zip(const std::vector<ZipEntry>& entries, const std::filesystem::path& folder);

// The file part "file" of a presigned upload (a multipart POST to
// paths::kUpload); none when the request carries no such part.
std::optional<std::string> uploaded_file(const RecordedRequest& upload);

}  // namespace fake_mg
