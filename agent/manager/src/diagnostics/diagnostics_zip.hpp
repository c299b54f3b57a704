#pragma once
// A small ZIP writer for the diagnostics package: flat entries, files
// compressed with Deflate at level 6 and streamed from their source through
// one buffer, directories stored empty; made by Unix with permissions 0666,
// one modification time for every entry; no ZIP64, so a file, the archive's
// offsets and sizes stay below 4 GiB and the entries below 65536, or writing
// fails. Each call blocks.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"
#include "manager/src/platform/package_files.hpp"

namespace manager::diagnostics {

// A time as MS-DOS writes it (local to nobody: the caller passes UTC);
// 1980-01-01 00:00:00 for a year outside 1980 to 2107.
struct DosDateTime {
  std::uint16_t time = 0;
  std::uint16_t date = (1 << 5) | 1;

  friend bool operator==(const DosDateTime&, const DosDateTime&) = default;
};
DosDateTime dos_date_time(std::chrono::system_clock::time_point time);

class ZipWriter {
 public:
  ZipWriter(platform::OutputFile file, DosDateTime modified);
  ~ZipWriter();
  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;

  // A file entry with everything `input` gives until its end, read through
  // `buffer`.
  base::Result<void> add_file(std::string_view name, platform::InputFile& input, std::span<std::uint8_t> buffer);
  // An empty directory entry; `name` ends in "/".
  base::Result<void> add_directory(std::string_view name);
  // Writes the central directory and closes the file.
  base::Result<void> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace manager::diagnostics
