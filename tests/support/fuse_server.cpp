/*
 * Serves a one-file FUSE file system by speaking the kernel's protocol directly on /dev/fuse.
 * mount() opens the device, mounts it and makes an eventfd, then hands both descriptors to an
 * object whose constructor starts a thread on serve(). That loop takes one request at a time,
 * counts it and replies through answer(), leaving opens, or in the Nothing mode all but the
 * greeting, without a reply. The destructor wakes the loop through the eventfd and joins it before
 * closing the descriptors the loop uses.
 */
#include "support/fuse_server.hpp"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tests::support {

namespace {

constexpr std::uint64_t kRoot = FUSE_ROOT_ID;
constexpr std::uint64_t kFile = 2;
// Long enough that the kernel asks again for nothing while a test runs.
constexpr std::uint64_t kValidSeconds = 3600;
// The kernel wants room for a whole write in each read.
constexpr std::size_t kReadBuffer = (1u << 20) + 4096;

std::string why(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::variant<std::unique_ptr<HangingFuse>, std::string> HangingFuse::mount(const std::filesystem::path& at,
                                                                           std::string file_name, uid_t uid,
                                                                           gid_t gid, Answers answers) {
  const int device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (device < 0) return why("open /dev/fuse");
  const std::string options = "fd=" + std::to_string(device) + ",rootmode=40755,user_id=" + std::to_string(uid) +
                              ",group_id=" + std::to_string(gid) + ",allow_other";
  if (::mount("mg-hanging", at.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    std::string reason = why("mount fuse");
    ::close(device);
    return reason;
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    std::string reason = why("eventfd");
    ::umount2(at.c_str(), MNT_DETACH);
    ::close(device);
    return reason;
  }
  return std::unique_ptr<HangingFuse>(new HangingFuse(at, std::move(file_name), uid, gid, answers, device, wake));
}

HangingFuse::HangingFuse(std::filesystem::path at, std::string file_name, uid_t uid, gid_t gid, Answers answers,
                         int device, int wake)
    : at_(std::move(at)),
      file_name_(std::move(file_name)),
      uid_(uid),
      gid_(gid),
      answers_(answers),
      device_(device),
      wake_(wake) {
  // Started in the body, once the descriptors and counters that serve() uses are initialised.
  server_ = std::thread([this] { serve(); });
}

HangingFuse::~HangingFuse() {
  ::umount2(at_.c_str(), MNT_DETACH);
  // An eventfd takes an eight-byte integer; a count above zero makes it readable and ends the poll
  // in serve().
  const std::uint64_t one = 1;
  (void)::write(wake_, &one, sizeof one);
  server_.join();
  // The last descriptor of the connection: every request still waiting
  // fails now.
  ::close(device_);
  ::close(wake_);
}

// Sends header and payload in one writev, because the device takes each write as one whole reply.
// An error goes out negated and without payload: ENOENT (2) gives error -2, a length of 16 and a
// single part.
void HangingFuse::answer(std::uint64_t unique, int error, const void* payload, std::size_t size) const {
  fuse_out_header header{};
  header.len = static_cast<std::uint32_t>(sizeof header + (error == 0 ? size : 0));
  header.error = -error;
  header.unique = unique;
  iovec parts[2] = {{&header, sizeof header}, {const_cast<void*>(payload), error == 0 ? size : 0}};
  (void)::writev(device_, parts, error == 0 && size != 0 ? 2 : 1);
}

void HangingFuse::serve() {
  std::vector<char> buffer(kReadBuffer);
  const auto attributes = [this](std::uint64_t node) {
    fuse_attr attr{};
    attr.ino = node;
    attr.mode = node == kRoot ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    attr.nlink = node == kRoot ? 2 : 1;
    attr.uid = uid_;
    attr.gid = gid_;
    attr.size = node == kRoot ? 0 : 4096;
    // Counted in units of 512 bytes: 8 times 512 is the 4096 of the size.
    attr.blocks = node == kRoot ? 0 : 8;
    attr.blksize = 4096;
    return attr;
  };
  for (;;) {
    pollfd ready[2] = {{device_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the device, so that shutting down wins over requests still queued.
    if (ready[1].revents != 0) return;
    const ssize_t got = ::read(device_, buffer.data(), buffer.size());
    if (got < 0) {
      // ENOENT here means that the request was withdrawn before it could be read, not that the
      // mount is gone.
      if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;
      return;  // unmounted
    }
    if (static_cast<std::size_t>(got) < sizeof(fuse_in_header)) continue;
    fuse_in_header in{};
    std::memcpy(&in, buffer.data(), sizeof in);
    const char* body = buffer.data() + sizeof in;
    ++requests_;
    // The greeting is answered in both modes, since the kernel holds back other requests until it
    // is. In the Nothing mode opens_ stays 0, because an open is counted in unanswered_ here and
    // never reaches the switch.
    if (answers_ == Answers::Nothing && in.opcode != FUSE_INIT) {
      // Taken, and never answered (a forget or an interrupt wants no answer).
      if (in.opcode != FUSE_FORGET && in.opcode != FUSE_BATCH_FORGET && in.opcode != FUSE_INTERRUPT) ++unanswered_;
      continue;
    }
    switch (in.opcode) {
      case FUSE_INIT: {
        fuse_init_in init{};
        // The kernel's struct may be shorter than this header's; the fields it lacks stay zero.
        std::memcpy(&init, body, std::min(sizeof init, static_cast<std::size_t>(got) - sizeof in));
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = FUSE_KERNEL_MINOR_VERSION;
        out.max_readahead = init.max_readahead;
        out.max_write = 4096;
        out.max_background = 16;
        out.congestion_threshold = 12;
        out.time_gran = 1;
        answer(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_LOOKUP: {
        if (in.nodeid != kRoot || file_name_ != body) {
          answer(in.unique, ENOENT, nullptr, 0);
          break;
        }
        fuse_entry_out out{};
        out.nodeid = kFile;
        out.generation = 1;
        out.entry_valid = kValidSeconds;
        out.attr_valid = kValidSeconds;
        out.attr = attributes(kFile);
        answer(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_GETATTR: {
        fuse_attr_out out{};
        out.attr_valid = kValidSeconds;
        out.attr = attributes(in.nodeid == kRoot ? kRoot : kFile);
        answer(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_STATFS: {
        fuse_statfs_out out{};
        out.st.bsize = 4096;
        out.st.frsize = 4096;
        out.st.namelen = 255;
        answer(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_OPEN:
        // Taken, and never answered.
        ++opens_;
        break;
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT:
        break;  // no answer expected
      default:
        // For some requests, such as FUSE_ACCESS, the kernel takes ENOSYS as "not implemented",
        // carries on without the server and does not ask again.
        answer(in.unique, ENOSYS, nullptr, 0);
        break;
    }
  }
}

}  // namespace tests::support
