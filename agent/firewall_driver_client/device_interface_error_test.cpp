/*
 * Pins the exact texts of DeviceInterfaceError and the alternatives that report a cause. One table
 * runs each alternative through both renderings, so a change of wording, padding or number base
 * fails here. The second test covers the cause pointer and the conversion to base::Error.
 */
#include "firewall_driver_client/device_interface_error.hpp"

#include <gtest/gtest.h>

#include "base/codec/diagnostic.hpp"

namespace firewall_driver_client {
namespace {

using ListError = DeviceInterfaceError;

// The same code is expected in two bases: 0xC0000001 appears as padded hexadecimal in the message
// and as 3221225473 in the diagnostic form. The wrapped errors show their text bare in the first
// and quoted in the second.
TEST(DeviceInterfaceError, TextsAndDiagnosticForms) {
  struct Case {
    ListError error;
    const char* message;
    const char* diagnostic;
  };
  const Case cases[] = {
      {ListError(ListError::DeviceInterfaceListSize{0x1f}), "Error 0x0000001F retrieving device interface list size.",
       "DeviceInterfaceListSize(31)"},
      {ListError(ListError::DeviceInterfaceList{0xC0000001}), "Error 0xC0000001 retrieving device interface list.",
       "DeviceInterfaceList(3221225473)"},
      {ListError(ListError::DriverNotFound{}), "Marrowgate Firewall Kext not found", "DriverNotFound"},
      {ListError(ListError::Win32{"OpenServiceW", 1060}), "Win32 OpenServiceW: 0x00000424",
       "Win32 { name: \"OpenServiceW\", error: 1060 }"},
      {ListError(ListError::ContainsNul{3}), "invalid nul value found at position 3", "ContainsNul(3)"},
      {ListError(ListError::Io{base::Error("The system cannot find the file specified. (os error 2)")}),
       "The system cannot find the file specified. (os error 2)",
       "Io(\"The system cannot find the file specified. (os error 2)\")"},
      {ListError(ListError::MissingNulTerminator{base::Error("missing nul terminator")}), "missing nul terminator",
       "MissingNulTerminator(\"missing nul terminator\")"},
      {ListError(ListError::Utf16{base::Error("invalid utf-16: lone surrogate found")}), "invalid utf-16: lone surrogate found",
       "Utf16(\"invalid utf-16: lone surrogate found\")"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(base::codec::diagnostic(c.error), c.diagnostic);
  }
  // Inside other values too, the error shows its variant, not its text.
  EXPECT_EQ(base::codec::diagnostic(base::Result<void, ListError>(base::unexpected(ListError(ListError::ContainsNul{3})))),
            "Err(ContainsNul(3))");
}

TEST(DeviceInterfaceError, OnlyIoAndUtf16CarryACause) {
  const ListError io(ListError::Io{base::Error("disk gone")});
  // Must stop the test on null, because the next line dereferences the pointer.
  ASSERT_NE(io.cause(), nullptr);
  EXPECT_EQ(io.cause()->message(), "disk gone");
  EXPECT_EQ(ListError(ListError::Win32{"ControlService", 1062}).cause(), nullptr);
  // Once converted to base::Error, the diagnostic is the message text (1062 is 0x426) and no
  // longer the Win32 record that base::codec::diagnostic gives for the error itself.
  EXPECT_EQ(base::Error::from(ListError(ListError::Win32{"ControlService", 1062})).diagnostic(), "Win32 ControlService: 0x00000426");
}

}  // namespace
}  // namespace firewall_driver_client
