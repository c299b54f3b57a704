/*
 * Builds a ZIP archive front to back in one output file. Each entry begins with a local header; a
 * file's data is then compressed behind it in chunks, and its checksum and sizes, unknown until
 * the input ends, are patched into that header. Completed entries collect in memory, and finish()
 * turns them into the central directory, so it has to be the last call. A running offset, shared
 * by all steps, places each header and keeps the archive within 32-bit limits.
 */
#include "manager/src/diagnostics/diagnostics_zip.hpp"

#include <zlib.h>

#include <limits>
#include <utility>

#include <fmt/format.h>

namespace manager::diagnostics {

namespace {

constexpr std::uint16_t kVersionNeeded = 20;               // 2.0: Deflate, directories
constexpr std::uint16_t kVersionMadeBy = (3 << 8) | 20;    // Unix, 2.0
constexpr std::uint16_t kUtf8Names = 1 << 11;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
constexpr std::uint32_t kFileMode = 0100666;
constexpr std::uint32_t kDirectoryMode = 040666;
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kMaxEntries = std::numeric_limits<std::uint16_t>::max();
// Signature (4 bytes) and five 16-bit fields come first in the local header: 4 + 5 * 2 = 14.
// Changing the fields begin() writes before the checksum moves this.
constexpr std::size_t kCrcOffset = 14;  // crc, compressed and uncompressed size follow each other
constexpr std::size_t kOutputChunk = 64 * 1024;

// ZIP numbers are little-endian whatever the host: 0x0102 goes out as 02 01.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

base::Error write_error(const platform::OsError& error) { return base::Error("writing the archive", base::Error(error.message())); }

base::Error too_large(std::string_view what) {
  return base::Error(fmt::format("{} exceeds what an archive without ZIP64 can hold", what));
}

// What the central directory repeats about an entry, kept until finish(); offset is where its
// local header starts.
struct Entry {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = kStored;
  std::uint32_t crc = 0;
  std::uint32_t compressed = 0;
  std::uint32_t size = 0;
  std::uint32_t mode = kFileMode;
  std::uint32_t offset = 0;
};

}  // namespace

// Packs UTC fields into bits: 13:45:31 gives 13 << 11 | 45 << 5 | 15 = 0x6DAF, the odd second
// being lost to the two-second resolution. 2024-03-05 gives 44 << 9 | 3 << 5 | 5 = 0x5865.
DosDateTime dos_date_time(std::chrono::system_clock::time_point time) {
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss clock(std::chrono::floor<std::chrono::seconds>(time - day));
  const int year = static_cast<int>(date.year());
  // The year has seven bits counted from 1980, so 2107 (127) is the last that fits.
  if (year < 1980 || year > 2107) return {};
  return {static_cast<std::uint16_t>((clock.hours().count() << 11) | (clock.minutes().count() << 5) |
                                     (clock.seconds().count() / 2)),
          static_cast<std::uint16_t>(((year - 1980) << 9) | (static_cast<unsigned>(date.month()) << 5) |
                                     static_cast<unsigned>(date.day()))};
}

struct ZipWriter::Impl {
  Impl(platform::OutputFile f, DosDateTime m) : file(std::move(f)), modified(m) {}

  platform::OutputFile file;
  DosDateTime modified;
  std::uint64_t offset = 0;
  std::vector<Entry> entries;
  std::vector<std::uint8_t> output = std::vector<std::uint8_t>(kOutputChunk);

  // Appends bytes and moves offset only once they are written. The limit is checked first, which
  // is why offset can be cast to 32 bits elsewhere without loss.
  base::Result<void> write(std::span<const std::uint8_t> bytes) {
    if (offset + bytes.size() > kMax32) return std::unexpected(too_large("the archive"));
    if (auto written = file.write_all(bytes); !written) return std::unexpected(write_error(written.error()));
    offset += bytes.size();
    return {};
  }

  // Writes the local header and returns the entry without recording it: the caller adds it to
  // entries once its data is complete, so a file that fails midway is not listed.
  base::Result<Entry> begin(std::string_view name, std::uint16_t method, std::uint32_t mode) {
    if (entries.size() >= kMaxEntries) return std::unexpected(too_large("the number of entries"));
    if (name.size() > std::numeric_limits<std::uint16_t>::max()) return std::unexpected(too_large("an entry's name"));
    Entry entry{std::string(name), 0, method, 0, 0, 0, mode, static_cast<std::uint32_t>(offset)};
    for (const char c : name) {
      // One byte outside ASCII marks the name as UTF-8, so callers must pass such names in that
      // encoding.
      if (static_cast<unsigned char>(c) >= 0x80) entry.flags = kUtf8Names;
    }
    std::vector<std::uint8_t> header;
    put32(header, 0x04034b50);
    put16(header, kVersionNeeded);
    put16(header, entry.flags);
    put16(header, method);
    put16(header, modified.time);
    put16(header, modified.date);
    put32(header, 0);  // crc and sizes: filled in once the data is written
    put32(header, 0);
    put32(header, 0);
    put16(header, static_cast<std::uint16_t>(name.size()));
    put16(header, 0);
    header.insert(header.end(), name.begin(), name.end());
    if (auto written = write(header); !written) return std::unexpected(written.error());
    return entry;
  }

  // Patches the three fields begin() left at zero, then records the entry. It bypasses write()
  // because nothing is appended and offset must stay put.
  base::Result<void> settle(Entry entry) {
    std::vector<std::uint8_t> fields;
    put32(fields, entry.crc);
    put32(fields, entry.compressed);
    put32(fields, entry.size);
    if (auto written = file.write_at(entry.offset + kCrcOffset, fields); !written) {
      return std::unexpected(write_error(written.error()));
    }
    entries.push_back(std::move(entry));
    return {};
  }
};

ZipWriter::ZipWriter(platform::OutputFile file, DosDateTime modified)
    : impl_(std::make_unique<Impl>(std::move(file), modified)) {}
// Defined here because unique_ptr needs the complete Impl to delete it. A moved-from writer holds
// no Impl and may only be destroyed or assigned to.
ZipWriter::~ZipWriter() = default;
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;

base::Result<void> ZipWriter::add_file(std::string_view name, platform::InputFile& input,
                                       std::span<std::uint8_t> buffer) {
  auto entry = impl_->begin(name, kDeflated, kFileMode);
  if (!entry) return std::unexpected(entry.error());

  z_stream stream{};
  // Negative window bits select raw Deflate, without the zlib header and trailer that a ZIP entry
  // must not contain.
  if (deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::fail("unable to start compressing");
  }
  // Frees zlib's state on every return below; declared only after initialisation has succeeded.
  struct End {
    z_stream* stream;
    ~End() { deflateEnd(stream); }
  } end{&stream};

  std::uint64_t size = 0;
  std::uint64_t compressed = 0;
  uLong crc = crc32(0, nullptr, 0);
  // Compresses what `stream` holds as input; with Z_FINISH until the end.
  const auto drain = [&](int flush) -> base::Result<void> {
    for (;;) {
      stream.next_out = impl_->output.data();
      stream.avail_out = static_cast<uInt>(impl_->output.size());
      const int status = deflate(&stream, flush);
      // Z_BUF_ERROR passes on purpose: it only means no progress was possible, as when the
      // previous round filled the output exactly and left nothing over.
      if (status == Z_STREAM_ERROR) return base::fail("compressing failed");
      const std::size_t produced = impl_->output.size() - stream.avail_out;
      compressed += produced;
      if (compressed > kMax32) return std::unexpected(too_large("a compressed file"));
      if (auto written = impl_->write(std::span(impl_->output.data(), produced)); !written) return written;
      // Without a flush, room left in the output shows that all input was consumed; a full buffer
      // may hide more. When finishing, only Z_STREAM_END proves that the last block is out.
      if (flush == Z_FINISH ? status == Z_STREAM_END : stream.avail_out != 0) return {};
    }
  };

  for (;;) {
    auto read = input.read(buffer);
    if (!read) return base::fail(fmt::format("reading {}", name), base::Error(read.error().message()));
    if (*read == 0) break;
    size += *read;
    // Checked before the casts below, so the length of a single read fits 32 bits too.
    if (size > kMax32) return std::unexpected(too_large("a file"));
    crc = crc32(crc, buffer.data(), static_cast<uInt>(*read));
    stream.next_in = buffer.data();
    stream.avail_in = static_cast<uInt>(*read);
    if (auto compressed_ok = drain(Z_NO_FLUSH); !compressed_ok) return compressed_ok;
  }
  // Needed for an empty input as well: Deflate still emits an end block, so compressed is above
  // zero while size and crc stay 0.
  if (auto finished = drain(Z_FINISH); !finished) return finished;

  entry->crc = static_cast<std::uint32_t>(crc);
  entry->compressed = static_cast<std::uint32_t>(compressed);
  entry->size = static_cast<std::uint32_t>(size);
  return impl_->settle(std::move(*entry));
}

base::Result<void> ZipWriter::add_directory(std::string_view name) {
  auto entry = impl_->begin(name, kStored, kDirectoryMode);
  if (!entry) return std::unexpected(entry.error());
  // No settle() here: with no data, the zeros in the header are already final.
  impl_->entries.push_back(std::move(*entry));
  return {};
}

base::Result<void> ZipWriter::finish() {
  // Taken before the directory is written, since write() moves offset.
  const std::uint64_t directory_offset = impl_->offset;
  std::vector<std::uint8_t> directory;
  for (const Entry& entry : impl_->entries) {
    put32(directory, 0x02014b50);
    put16(directory, kVersionMadeBy);
    put16(directory, kVersionNeeded);
    put16(directory, entry.flags);
    put16(directory, entry.method);
    put16(directory, impl_->modified.time);
    put16(directory, impl_->modified.date);
    put32(directory, entry.crc);
    put32(directory, entry.compressed);
    put32(directory, entry.size);
    put16(directory, static_cast<std::uint16_t>(entry.name.size()));
    put16(directory, 0);  // extra field
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    // The Unix mode belongs in the upper half of the external attributes.
    put32(directory, entry.mode << 16);
    put32(directory, entry.offset);
    directory.insert(directory.end(), entry.name.begin(), entry.name.end());
  }
  if (auto written = impl_->write(directory); !written) return written;
  std::vector<std::uint8_t> end;
  put32(end, 0x06054b50);
  put16(end, 0);
  put16(end, 0);
  // Entries on this disk, then in total; equal as there is one disk. begin() caps the count so
  // that it fits 16 bits.
  put16(end, static_cast<std::uint16_t>(impl_->entries.size()));
  put16(end, static_cast<std::uint16_t>(impl_->entries.size()));
  put32(end, static_cast<std::uint32_t>(directory.size()));
  put32(end, static_cast<std::uint32_t>(directory_offset));
  put16(end, 0);
  if (auto written = impl_->write(end); !written) return written;
  if (auto closed = impl_->file.close(); !closed) return std::unexpected(write_error(closed.error()));
  return {};
}

}  // namespace manager::diagnostics
