/*
 * Checks the texts of FirewallDriverError and the device functions against a fake set of device
 * files. The fake records the paths opened, the bytes written and the handles still open, and can
 * be told to fail an open, fail a write or cut a write short. The tests therefore see exactly what
 * would reach the driver and which error each failing step produces.
 */
#include "firewall_driver_client/device.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "base/codec/diagnostic.hpp"
#include "manager/src/platform/fake/fake_firewall.hpp"

namespace firewall_driver_client {
namespace {

using E = FirewallDriverError;
using manager::platform::fake::FakeDeviceFiles;

// Codes are unpadded hexadecimal in the message and decimal in the diagnostic form: 0xE8 against
// 232. The device path is printed as it is in the message, but its backslashes are escaped in the
// diagnostic form, which is why that literal has twice as many.
TEST(FirewallDriverError, TextsAndDiagnosticForms) {
  struct Case {
    E error;
    const char* message;
    const char* diagnostic;
  };
  const Case cases[] = {
      {E(E::DeviceIntList{0x1F}), "Error 0x1F retrieving device interface list", "DeviceIntList(31)"},
      {E(E::DriverNotLoaded{}), "Error Marrowgate Firewall driver not loaded", "DriverNotLoaded"},
      {E(E::InvalidString{base::Error("invalid utf-16")}), "Invalid path string: invalid utf-16",
       "InvalidString(\"invalid utf-16\")"},
      {E(E::DeviceOpen{"\\\\.\\OstraWfpDevice\\filenamedoesntmatter", 2}),
       "Error opening device (\\\\.\\OstraWfpDevice\\filenamedoesntmatter): 0x2",
       "DeviceOpen { device_path: \"\\\\\\\\.\\\\OstraWfpDevice\\\\filenamedoesntmatter\", err: 2 }"},
      {E(E::Write{0xE8}), "Error writing to device 0xE8", "Write(232)"},
      {E(E::Read{0xC000000D}), "Error reading from device 0xC000000D", "Read(3221225485)"},
      {E(E::IncompleteWrite{1, 2}), "Error incomplete write (1/2)", "IncompleteWrite(1, 2)"},
      {E(E::Serialize{base::Error("size limit")}), "Error serializing: size limit", "Serialize(\"size limit\")"},
      {E(E::Deserialize{base::Error("unexpected end")}), "Error deserializing: unexpected end",
       "Deserialize(\"unexpected end\")"},
      {E(E::UnexpectedReply{}), "Unexpected Response", "UnexpectedReply"},
      {E(E::Timeout{}), "Response timeout", "Timeout"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(base::codec::diagnostic(c.error), c.diagnostic);
  }
  // Inside other values too, the error shows its variant, not its text.
  EXPECT_EQ(base::codec::diagnostic(std::optional<E>(E(E::Timeout{}))), "Some(Timeout)");
}

TEST(FirewallDevice, WritesTheEnablingRequestInOneWrite) {
  FakeDeviceFiles devices;
  {
    // The inner block ends the handle's life before the checks below, so the count of open handles
    // can be expected to be 0.
    auto device = open_firewall_device(devices);
    ASSERT_TRUE(device);
    EXPECT_TRUE(send_firewall_request(**device, BlockInboundRequest{true}));
  }
  EXPECT_EQ(devices.opened(), std::vector<std::string>{std::string(kDevicePath)});
  // One inner vector means one write: tag 0x06 and flag 0x01 must arrive together, since the
  // driver gets no frame to join separate writes by.
  EXPECT_EQ(devices.writes(), (std::vector<std::vector<std::uint8_t>>{{0x06, 0x01}}));
  EXPECT_EQ(devices.open_handles(), 0);
}

TEST(FirewallDevice, Failures) {
  FakeDeviceFiles missing;
  missing.fail_open(2);
  auto opened = open_firewall_device(missing);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "Error opening device (\\\\.\\OstraWfpDevice\\filenamedoesntmatter): 0x2");

  FakeDeviceFiles short_write;
  // The request encodes to two bytes, so a limit of one gives the 1/2 in the message.
  short_write.limit_write(1);
  auto device = open_firewall_device(short_write);
  ASSERT_TRUE(device);
  auto sent = send_firewall_request(**device, BlockInboundRequest{true});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "Error incomplete write (1/2)");

  FakeDeviceFiles broken;
  // This is the system refusing the write outright, which has to surface as Write with its code
  // (232 is 0xE8) and not as an incomplete write of zero bytes.
  broken.fail_write(232);
  device = open_firewall_device(broken);
  ASSERT_TRUE(device);
  sent = send_firewall_request(**device, BlockInboundRequest{true});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "Error writing to device 0xE8");
}

}  // namespace
}  // namespace firewall_driver_client
