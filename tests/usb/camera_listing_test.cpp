// Camera discovery on the USB bus: the devices libusb lists that carry a still-image
// interface with the camera's three pipes, as their usbfs nodes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "driverbase/qzl_base_api.h"
#include "platform/camera_ports.h"
#include "platform/host.h"
#include "platform/still_image.h"
#include "usbfs_device.h"

namespace {

using usbtest::Interface;

// WithPipes builds an interface with bulk-in 0x81, bulk-out 0x02 and an interrupt pipe at a chosen
// address. The first test plugs one emulated device per case and checks which ones the listing
// returns as still-image nodes; the second calls the base API's find-camera entry first with no
// device and then with a camera plugged, reading back the record it fills.
constexpr uint8_t kBulk = 2;
constexpr uint8_t kInterrupt = 3;

// An interrupt address with the 0x80 bit set is an IN pipe; 0x03 is OUT, which the last listing
// case expects to be skipped.
Interface WithPipes(uint8_t number, uint8_t cls, uint8_t interrupt_address) {
  return {number, cls, {{0x81, kBulk}, {0x02, kBulk}, {interrupt_address, kInterrupt}}};
}

TEST(UsbCameraListing, OnlyDevicesWithTheStillImageInterfaceAreListed) {
  ASSERT_TRUE(usbtest::UnderUmockdev()) << "run under umockdev-wrapper (ctest does)";
  struct Case {
    const char* what;
    std::vector<Interface> interfaces;
    bool listed;
  };
  const Case cases[] = {
      {"a camera", {WithPipes(0, 6, 0x83)}, true},
      {"the camera's interface second",
       {{0, 3, {{0x85, kInterrupt}}}, WithPipes(1, 6, 0x83)},
       true},
      {"the pipes on a vendor interface", {WithPipes(0, 0xFF, 0x83)}, false},
      {"still image without an interrupt-in pipe", {WithPipes(0, 6, 0x03)}, false},
  };
  // Each device is destroyed at the end of its iteration and the next one takes a new address, so
  // every listing sees one device only.
  int address = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    usbtest::UsbfsDevice device(1, address++, usbtest::Descriptors(c.interfaces));
    ASSERT_TRUE(device.ok());
    const std::vector<std::string> nodes = plat::list_usb_still_image_nodes();
    if (c.listed) {
      EXPECT_EQ(nodes, std::vector<std::string>{device.node()});
      // What discovery then asks: is it there now (without claiming it).
      EXPECT_TRUE(plat::still_image_device_present(device.node()));
      EXPECT_TRUE(device.claimed().empty());
    } else {
      EXPECT_EQ(nodes, std::vector<std::string>{});
    }
  }
}

TEST(UsbCameraListing, FindCameraReportsTheCameraOnTheBus) {
  ASSERT_TRUE(usbtest::UnderUmockdev()) << "run under umockdev-wrapper (ctest does)";
  char pattern[] = "/tmp/usb-discovery-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  // The search starts from an empty temporary host root and with the camera port variable unset.
  plat::set_host_root(pattern);
  ::unsetenv(plat::kCameraPortVariable);
  auto find = qzl_base_entry<QzlFindCameraFn>(g_qzlBaseAPI, kQzlFindCamera);

  DeviceRecord record{};
  EXPECT_EQ(find(kFindCameraAny, nullptr, 0, &record, 0), kQzlBaseErrNoCamera);
  {
    usbtest::UsbfsDevice device(1, 12, usbtest::Descriptors({WithPipes(0, 6, 0x83)}));
    ASSERT_TRUE(device.ok());
    ASSERT_EQ(find(kFindCameraAny, nullptr, 0, &record, 0), kQzlBaseOk);
    // The first two record bytes, read little-endian, must hold 1.
    EXPECT_EQ(record.bytes[0] | record.bytes[1] << 8, 1);
    // The node path is read as a NUL-terminated string starting at kDeviceRecordPortOffset.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.bytes + kDeviceRecordPortOffset)),
              device.node());
    EXPECT_TRUE(device.claimed().empty());  // looking never claims the camera
  }
  // The temporary root is removed only after the device's scope has ended.
  std::filesystem::remove_all(pattern);
}

}  // namespace
