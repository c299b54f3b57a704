#pragma once
// A FUSE file system served by the test itself, as an account may serve one
// in its home wherever fusermount is installed: its root is a folder of that
// account holding one regular file, and every open of that file is taken
// and never answered, so that whoever opens it waits until the server ends.
// Or a server that answers nothing at all but the kernel's greeting: then
// any request (a look-up, an access check, the attributes) waits so.
// Root only, in a mount namespace of the test's own (the acceptance world's
// private network has one).

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <variant>

namespace tests::support {

class HangingFuse {
 public:
  enum class Answers {
    AllButOpens,  // every request but an open of the file
    Nothing,      // no request after the greeting
  };

  // Mounts the file system over the folder `at` (allow_other, so that root
  // reaches it), its root and `file_name` owned by `uid`/`gid`. Why it
  // cannot, as text.
  static std::variant<std::unique_ptr<HangingFuse>, std::string> mount(const std::filesystem::path& at,
                                                                        std::string file_name, uid_t uid, gid_t gid,
                                                                        Answers answers = Answers::AllButOpens);
  // Unmounts it (lazily) and ends the server: opens still waiting fail.
  ~HangingFuse();
  HangingFuse(const HangingFuse&) = delete;
  HangingFuse& operator=(const HangingFuse&) = delete;

  // Requests the server took (the greeting among them), the opens among
  // them (never answered), and those it left unanswered.
  int requests() const { return requests_.load(); }
  int opens() const { return opens_.load(); }
  int unanswered() const { return unanswered_.load(); }

 private:
  HangingFuse(std::filesystem::path at, std::string file_name, uid_t uid, gid_t gid, Answers answers, int device,
              int wake);
  void serve();
  void answer(std::uint64_t unique, int error, const void* payload, std::size_t size) const;

  const std::filesystem::path at_;
  const std::string file_name_;
  const uid_t uid_;
  const gid_t gid_;
  const Answers answers_;
  const int device_;
  const int wake_;  // an eventfd that ends the server
  std::atomic<int> requests_{0};
  std::atomic<int> opens_{0};
  std::atomic<int> unanswered_{0};
  std::thread server_;
};

}  // namespace tests::support
