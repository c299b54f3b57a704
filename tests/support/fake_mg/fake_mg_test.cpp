/*
 * Checks the helpers the fake service's tests lean on: the multipart parser, the test CA's files
 * and the ZIP reader with its extraction. No server is started. The ZIP tests build their input
 * with stored_zip, which writes the bytes itself, then pass it through read_zip and on to
 * find_entry or extract_zip.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <filesystem>
#include <string>

#include "support/fake_mg/multipart.hpp"
#include "support/fake_mg/test_ca.hpp"
#include "support/fake_mg/zip_reader.hpp"

namespace fake_mg {
namespace {

// The file part holds a line break followed by two dashes, so a parser that splits at "\r\n--"
// without comparing the boundary would cut it short. The break before the real delimiter belongs
// to the delimiter and must not appear in the content.
TEST(Multipart, ReadsFieldsAndFileParts) {
  const std::string body =
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"key\"\r\n\r\n"
      "diagnostics/a.zip\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"anything.txt\"\r\n\r\n"
      "PK\x03\x04\r\n--not-the-boundary\r\n"
      "--XyZ--\r\n";
  const auto parts = parse_multipart("multipart/form-data; boundary=XyZ", body);
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "key");
  EXPECT_FALSE((*parts)[0].file_name.has_value());
  EXPECT_EQ((*parts)[0].content, "diagnostics/a.zip");
  EXPECT_EQ((*parts)[1].name, "file");
  EXPECT_EQ((*parts)[1].file_name, "anything.txt");
  EXPECT_EQ((*parts)[1].content, "PK\x03\x04\r\n--not-the-boundary");
  EXPECT_FALSE((*parts)[1].header("Content-Type").has_value());
}

TEST(Multipart, RefusesWhatIsNotAFormOfItsBoundary) {
  struct Case {
    const char* content_type;
    const char* body;
  };
  // In order: another media type, no boundary parameter, a body using a different boundary, and a
  // body whose closing delimiter never comes.
  for (const Case& c : {
           Case{"application/json", "--b\r\n\r\nx\r\n--b--"},
           Case{"multipart/form-data", "--b\r\n\r\nx\r\n--b--"},
           Case{"multipart/form-data; boundary=\"b\"", "--c\r\n\r\nx\r\n--c--"},
           Case{"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data\r\n\r\nno end"},
       }) {
    EXPECT_FALSE(parse_multipart(c.content_type, c.body).has_value()) << c.content_type << " / " << c.body;
  }
  // A closing delimiter alone is a valid form with no parts, so the result is an empty list and
  // not nullopt. The header also tries mixed case, a parameter before the boundary, and quotes
  // around it.
  const auto empty = parse_multipart("Multipart/Form-Data; charset=x; boundary=\"b\"", "--b--\r\n");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(TestCa, WritesItsFilesAndRemovesThemWhenDropped) {
  // Declared outside the inner scope, so the path can still be checked after the CA is destroyed.
  std::filesystem::path dir;
  {
    TestCa ca;
    dir = ca.dir();
    EXPECT_TRUE(std::filesystem::exists(ca.ca_file()));
    EXPECT_TRUE(std::filesystem::exists(ca.key_file()));
    // The chain must contain the CA's own certificate as well as whatever it signs.
    EXPECT_NE(ca.cert_chain_pem().find(ca.ca_pem()), std::string::npos);
    EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::others_all,
              std::filesystem::perms::none);
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace fake_mg

namespace {

// A stored (uncompressed) archive written by hand, so that the reader is
// checked against bytes no ZIP library of ours produced.
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& files) {
  // ZIP numbers are little-endian, low byte first: 0x04034b50 comes out as 50 4b 03 04, which
  // begins with "PK".
  const auto u16 = [](std::string& out, unsigned v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
  };
  const auto u32 = [&](std::string& out, unsigned long v) {
    u16(out, static_cast<unsigned>(v & 0xffff));
    u16(out, static_cast<unsigned>(v >> 16));
  };
  std::string local;
  std::string central;
  for (const auto& [name, content] : files) {
    const unsigned long crc =
        ::crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size()));
    // Taken before this entry's header is appended, because the central directory must point at
    // the header's first byte. With "a.txt" holding "alpha", the first entry takes 30 + 5 + 5 = 40
    // bytes, so the next one has offset 40.
    const unsigned long offset = local.size();
    u32(local, 0x04034b50);
    for (unsigned v : {20u, 0u, 0u, 0u, 0x21u}) u16(local, v);  // version, flags, stored, time, date
    u32(local, crc);
    // Compressed and uncompressed size are equal, as the content is stored unchanged.
    u32(local, content.size());
    u32(local, content.size());
    u16(local, static_cast<unsigned>(name.size()));
    u16(local, 0);
    local += name + content;
    u32(central, 0x02014b50);
    for (unsigned v : {20u, 20u, 0u, 0u, 0u, 0x21u}) u16(central, v);
    u32(central, crc);
    u32(central, content.size());
    u32(central, content.size());
    u16(central, static_cast<unsigned>(name.size()));
    for (unsigned v : {0u, 0u, 0u, 0u}) u16(central, v);  // extra, comment, disk, internal
    u32(central, 0);
    u32(central, offset);
    central += name;
  }
  std::string archive = local + central;
  // The end record follows both sections. It gives the entry count twice, for this disk and in
  // total, then the size of the central directory and its offset, which equals the length of the
  // local section. The final zero is the comment length.
  u32(archive, 0x06054b50);
  for (unsigned v : {0u, 0u}) u16(archive, v);
  u16(archive, static_cast<unsigned>(files.size()));
  u16(archive, static_cast<unsigned>(files.size()));
  u32(archive, central.size());
  u32(archive, local.size());
  u16(archive, 0);
  return archive;
}

TEST(ZipReader, ReadsEntriesInOrderAndRefusesABadCrcOrNoArchive) {
  // The trailing slash is what marks "logs/" as a directory; "empty.txt" shows that an empty file
  // is not taken for one.
  const std::string archive = stored_zip({{"agent.log", "line one\nline two\n"}, {"logs/", ""}, {"empty.txt", ""}});
  const auto entries = fake_mg::read_zip(archive);
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "agent.log");
  EXPECT_EQ((*entries)[0].content, "line one\nline two\n");
  EXPECT_FALSE((*entries)[0].directory);
  EXPECT_TRUE((*entries)[1].directory);
  ASSERT_NE(fake_mg::find_entry(*entries, "empty.txt"), nullptr);
  EXPECT_EQ(fake_mg::find_entry(*entries, "missing"), nullptr);

  std::string damaged = archive;
  // Changes one content byte and leaves the stored CRC alone. The names contain no "line one", so
  // the search lands in the content and the archive's structure stays intact.
  damaged[damaged.find("line one")] = 'L';
  EXPECT_FALSE(fake_mg::read_zip(damaged));
  // A correct signature with no directory behind it must be refused, just like empty input.
  EXPECT_FALSE(fake_mg::read_zip("PK\x03\x04 not really"));
  EXPECT_FALSE(fake_mg::read_zip(""));
}

TEST(ZipReader, ExtractsFlatEntriesAndRefusesAPathThatLeavesTheFolder) {
  std::string pattern = (std::filesystem::temp_directory_path() / "zip-extract-XXXXXX").string();
  // mkdtemp writes the final name over the X characters, so it needs the string's own mutable
  // buffer, and the path is taken from it afterwards.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path folder(pattern);
  const auto flat = fake_mg::read_zip(stored_zip({{"a.txt", "alpha"}, {"logs/", ""}}));
  ASSERT_TRUE(flat);
  EXPECT_TRUE(fake_mg::extract_zip(*flat, folder / "out"));
  EXPECT_TRUE(std::filesystem::is_regular_file(folder / "out" / "a.txt"));
  // The directory entry is passed over without failing the extraction.
  EXPECT_FALSE(std::filesystem::exists(folder / "out" / "logs"));

  // Reading accepts such a name; it is extraction that must refuse it. From "out", the entry would
  // land at "escaped.txt" directly in the temporary folder, which is where the last check looks.
  const auto escaping = fake_mg::read_zip(stored_zip({{"../escaped.txt", "x"}}));
  ASSERT_TRUE(escaping);
  EXPECT_FALSE(fake_mg::extract_zip(*escaping, folder / "out"));
  EXPECT_FALSE(std::filesystem::exists(folder / "escaped.txt"));
  std::filesystem::remove_all(folder);
}

}  // namespace
