// Test program: creates one adapter through the driver library and holds it
// until killed, so that a test can see what the adapter's process leaves
// behind when it is killed outright.
//
//   tun-adapter-holder LIBRARY_DIR ADAPTER_NAME
//
// Prints "ready" once the adapter exists.

#include <unistd.h>

#include <cstdio>

#include "manager/src/platform/ip_helper.hpp"
#include "manager/src/wireguard/driver.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LIBRARY_DIR ADAPTER_NAME\n", argv[0]);
    return 2;
  }
  auto driver = manager::wireguard::load_driver_library(argv[1]);
  if (!driver) {
    std::fprintf(stderr, "%s\n", driver.error().diagnostic().c_str());
    return 1;
  }
  const auto guid = manager::platform::Guid::parse("8B764ED3-A0FB-45B8-CF9D-74A716A346B9");
  auto adapter = manager::wireguard::create_adapter(*driver, argv[2], "Marrowgate", *guid);
  if (!adapter) {
    std::fprintf(stderr, "no adapter: %u\n", adapter.error().last_error);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
