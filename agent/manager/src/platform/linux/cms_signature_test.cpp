#include "manager/src/platform/linux/cms_signature.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <optional>
#include <filesystem>
#include <stop_token>
#include <fstream>
#include <string>

#include "base/async/eventually.hpp"
#include "manager/src/platform/linux/signing_test_support.hpp"

namespace manager::platform {
namespace {

using namespace std::chrono_literals;
using testing::make_test_pki;
using testing::TestIdentity;
using testing::TestPki;

const TestPki& pki() {
  static const TestPki made = make_test_pki();
  return made;
}

class CmsSignatureTest : public ::testing::Test {
 protected:
  CmsSignatureTest() {
    std::string pattern = (std::filesystem::temp_directory_path() / "cms-test-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  ~CmsSignatureTest() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& bytes) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  static std::string signed_by(const TestIdentity& who, const std::string& content = "installer bytes\x01\x02") {
    auto out = append_cms_signature(content, who.cert_pem, who.key_pem);
    if (!out) throw std::runtime_error(out.error().message());
    return *out;
  }

  // A signature made with a certificate that chains, appended to a sparse
  // file: `content_size` bytes of nothing, cheap for anyone to make, then
  // the signature of other content, so the digest can only fail after every
  // byte was read.
  std::string sparse_signed(std::uint64_t content_size) const {
    const std::string tail = signed_by(pki().signer, "x").substr(1);
    const std::string path = (dir_ / "sparse.bin").string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(content_size)),
              static_cast<ssize_t>(tail.size()));
    ::close(fd);
    return path;
  }

  CmsSignatureVerifier verifier() const {
    auto v = CmsSignatureVerifier::from_pem(pki().root.cert_pem);
    if (!v) throw std::runtime_error(v.error().message());
    return std::move(*v);
  }

  std::filesystem::path dir_;
};

TEST_F(CmsSignatureTest, ValidSignatureGivesTheSignerNameAndFingerprints) {
  const auto path = write("good.msi", signed_by(pki().signer));
  auto signer = verifier().signer(path);
  ASSERT_TRUE(signer) << signer.error().message();
  EXPECT_EQ(signer->common_name, "Marrowgate Release");
  EXPECT_EQ(signer->organization, "Marrowgate Inc");
  EXPECT_EQ(signer->organization_unit, std::nullopt);
  EXPECT_EQ(signer->country, "US");
  EXPECT_EQ(signer->sha256_fingerprint, testing::sha256_fingerprint(pki().signer.cert_pem));
  ASSERT_EQ(signer->thumbprint.size(), 40u);
  EXPECT_EQ(signer->thumbprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(signer->name_diagnostic(),
            "Name { common_name: Some(\"Marrowgate Release\"), organization: Some(\"Marrowgate Inc\"), "
            "organization_unit: None, country: Some(\"US\") }");
}

TEST_F(CmsSignatureTest, RefusedFilesGiveTheirError) {
  std::string tampered = signed_by(pki().signer);
  tampered[3] ^= 0x20;
  std::string bad_length = signed_by(pki().signer);
  bad_length[bad_length.size() - kCmsSignatureMagic.size() - 4] = '\x7f';
  std::string garbage_signature = "content" + std::string(40, 'x');
  garbage_signature += std::string("\0\0\0\x28", 4);
  garbage_signature += kCmsSignatureMagic;

  struct Case {
    std::string name;
    std::string bytes;
    SignatureError::Kind kind;
    std::uint32_t code;
  };
  const Case cases[] = {
      {"unsigned", "MZ plain file without a signature", SignatureError::Kind::Unsigned, 0},
      {"empty", "", SignatureError::Kind::Unsigned, 0},
      {"tampered", tampered, SignatureError::Kind::IoError, kTrustBadDigest},
      {"foreign root", signed_by(pki().foreign_signer), SignatureError::Kind::IoError, kCertUntrustedRoot},
      {"not for code", signed_by(pki().no_code_signing), SignatureError::Kind::IoError, kCertWrongUsage},
      {"length past the start", bad_length, SignatureError::Kind::IoError, kCryptBadMessage},
      {"not a signature", garbage_signature, SignatureError::Kind::IoError, kCryptBadMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto signer = verifier().signer(write("f.bin", c.bytes));
    ASSERT_FALSE(signer);
    EXPECT_EQ(signer.error().kind, c.kind) << signer.error().message();
    EXPECT_EQ(signer.error().error.code, c.code);
    std::filesystem::remove(dir_ / "f.bin");
  }
}

TEST_F(CmsSignatureTest, MissingFileIsAnIoErrorAndAnchorsMustBeCertificates) {
  auto signer = verifier().signer((dir_ / "missing").string());
  ASSERT_FALSE(signer);
  EXPECT_EQ(signer.error().kind, SignatureError::Kind::IoError);
  EXPECT_EQ(signer.error().error.code, OsError::kFileNotFound);
  EXPECT_FALSE(CmsSignatureVerifier::from_pem("not a certificate"));
}

// What a user may put where an executable was expected: nothing that is not
// a regular file is read, and opening one never waits (a FIFO without a
// writer would hold the reader for ever).
TEST_F(CmsSignatureTest, OnlyRegularFilesAreRead) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link_to_fifo = (dir_ / "link").string();
  std::filesystem::create_symlink(fifo, link_to_fifo);
  for (const std::string& path : {fifo, link_to_fifo, std::string("/dev/zero"), dir_.string()}) {
    auto signer = std::async(std::launch::async, [&] { return verifier().signer(path); });
    if (signer.wait_for(10s) != std::future_status::ready) {
      const int writer = ::open(fifo.c_str(), O_RDWR);  // lets the stuck reader go
      signer.wait();
      ::close(writer);
      FAIL() << path << ": the check waited on the file";
    }
    auto result = signer.get();
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error().kind, SignatureError::Kind::IoError) << path;
  }
}

// A file cut short while its signature is checked (its owner truncates it)
// is an I/O error of that check, not a fault of the process reading it. The
// cut comes once the check reads the content, so after it took the file's
// size: a file cut before that is just a small unsigned one.
TEST_F(CmsSignatureTest, AFileTruncatedDuringTheCheckIsAnIoError) {
  if (!std::filesystem::exists("/proc/thread-self/io")) GTEST_SKIP() << "no per-thread I/O accounting here";
  const std::string path = write("big.bin", signed_by(pki().signer, std::string(std::size_t{64} << 20, 'x')));
  const CmsSignatureVerifier checker = verifier();
  std::atomic<pid_t> reader{0};
  // The bytes the checking thread has read so far.
  const auto bytes_read = [&reader]() -> std::uint64_t {
    std::ifstream io("/proc/self/task/" + std::to_string(reader.load()) + "/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
      if (key == "rchar:") return value;
    }
    return 0;
  };
  auto signer = std::async(std::launch::async, [&] {
    reader = ::gettid();
    return checker.signer(path);
  });
  // Past the trailer and a signature of at most 1 MiB: the content's digest.
  constexpr std::uint64_t kIntoTheContent = std::uint64_t{2} << 20;
  const bool reading = base::async::testing::eventually([&] { return reader != 0 && bytes_read() > kIntoTheContent; }, 10s);
  ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
  auto result = signer.get();
  ASSERT_TRUE(reading) << "the check never read the content";
  ASSERT_FALSE(result) << "the whole content was read before the truncation: the test shows nothing";
  EXPECT_EQ(result.error().kind, SignatureError::Kind::IoError) << result.error().message();
}

TEST_F(CmsSignatureTest, ContentAboveFourGibibytesIsRefusedUnread) {
  const std::string path = sparse_signed(kMaxSignedContent + 1);
  auto signer = verifier().signer(path);
  ASSERT_FALSE(signer);
  EXPECT_EQ(signer.error().error.code, kTrustSubjectFormUnknown) << signer.error().message();
  EXPECT_TRUE(signer.error().is_finding());
}

// A verification whose caller has given up (a posture collection past its
// time limit, the agent stopping) stops reading at its next chunk.
TEST_F(CmsSignatureTest, AStoppedVerificationReadsNoFurther) {
  const std::string path = sparse_signed(kMaxSignedContent);
  const std::filesystem::path file = std::filesystem::canonical(path);
  std::stop_source stop;
  auto signer = std::async(std::launch::async, [&] { return verifier().signer(path, stop.get_token()); });
  ASSERT_TRUE(base::async::testing::eventually(
      [&] {
        std::error_code ec;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
          std::error_code link_ec;
          if (std::filesystem::read_symlink(fd.path(), link_ec) == file) return true;
        }
        return false;
      },
      10s))
      << "the check never opened the file";
  stop.request_stop();
  ASSERT_EQ(signer.wait_for(10s), std::future_status::ready) << "the stopped check reads on";
  auto result = signer.get();
  ASSERT_FALSE(result) << "verified 4 GiB of nothing";
  EXPECT_EQ(result.error().error.code, OsError::kOperationAborted) << result.error().message();
  EXPECT_FALSE(result.error().is_finding());

  // Stopped before it begins, it reads nothing.
  auto early = verifier().signer(write("good.msi", signed_by(pki().signer)), stop.get_token());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().error.code, OsError::kOperationAborted);
}

TEST_F(CmsSignatureTest, AnIntermediateOrLeafMayBeTheAnchor) {
  // Pinning the signer's own certificate: the chain ends there.
  auto pinned = CmsSignatureVerifier::from_pem(pki().signer.cert_pem);
  ASSERT_TRUE(pinned);
  EXPECT_TRUE(pinned->signer(write("a.msi", signed_by(pki().signer))));
  EXPECT_FALSE(pinned->signer(write("b.msi", signed_by(pki().second_signer))));
}

// The anchors of a file are read once for a run of verifications and again
// after the run's release: a store the system replaced counts from the next
// run, and one that cannot be read leaves no signature trusted until it can.
TEST_F(CmsSignatureTest, AnchorsFromAFileAreReadAgainAfterARelease) {
  const std::string anchors = write("anchors.pem", pki().root.cert_pem);
  const std::string installer = write("a.msi", signed_by(pki().signer));
  const AnchorFileVerifier verifier(anchors);

  enum class File { Kept, Root, Foreign, Garbage, Removed };
  struct Step {
    std::string name;
    File file;  // what happens to the anchors file before the step
    bool release_first;
    std::uint32_t code;  // 0: verified
  };
  const Step steps[] = {
      {"first run", File::Kept, false, 0},
      {"file replaced within the run", File::Foreign, false, 0},
      {"next run", File::Kept, true, kCertUntrustedRoot},
      {"file removed", File::Removed, true, kCertUntrustedRoot},
      {"file back within the run", File::Root, false, kCertUntrustedRoot},
      {"file back, next run", File::Kept, true, 0},
      {"not certificates", File::Garbage, true, kCertUntrustedRoot},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const auto replace = [&](const std::string& pem) {
      write("anchors.pem.new", pem);
      std::filesystem::rename(dir_ / "anchors.pem.new", anchors);
    };
    switch (step.file) {
      case File::Kept: break;
      case File::Root: replace(pki().root.cert_pem); break;
      case File::Foreign: replace(pki().foreign_root.cert_pem); break;
      case File::Garbage: replace("no certificate here"); break;
      case File::Removed: std::filesystem::remove(anchors); break;
    }
    if (step.release_first) verifier.release();
    auto signer = verifier.signer(installer);
    if (step.code == 0) {
      ASSERT_TRUE(signer) << signer.error().message();
      EXPECT_EQ(signer->common_name, "Marrowgate Release");
    } else {
      ASSERT_FALSE(signer);
      EXPECT_EQ(signer.error().kind, SignatureError::Kind::IoError) << signer.error().message();
      EXPECT_EQ(signer.error().error.code, step.code) << signer.error().message();
    }
  }
}

}  // namespace
}  // namespace manager::platform
