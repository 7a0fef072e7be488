// The tables that turn base codes and camera events into messages, and the way a camera
// event reaches the wizard's event target.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/binding.h"
#include "corvane/checks.h"
#include "corvane/package.h"
#include "corvane/wizard.h"
#include "fake_base.h"
#include "scripted_ui.h"

namespace corvane {
namespace {

using testing::FakeBaseScope;
using testing::ScriptedUi;

// MapBaseError returns a message number, or -1 when the code has none. Only the low 16 bits count:
// 0x10029 is 41, which gives 45, and 0xffff0002 is 2, which gives 51.
TEST(MapBaseError, Table) {
  const struct {
    uint32_t code;
    int32_t message;
  } cases[] = {
      {2, 51},
      {11, 55},
      {193, 55},
      {32, 44},
      {36, 44},
      {40, 44},
      {160, 44},
      {163, 44},
      {164, 44},
      {167, 44},
      {169, 44},
      {168, 57},
      {41, 45},
      {42, 57},
      {132, 57},
      {80, 47},
      {81, 47},
      {83, 47},
      {82, -1},
      {128, 48},
      {130, 48},
      {129, -1},
      {135, 52},
      {136, 52},
      {139, 53},
      {192, 54},
      {194, 56},
      {0, -1},
      {1, -1},
      {31, -1},
      {43, -1},
      {159, -1},
      {170, -1},
      {195, -1},
      {0xffff, -1},
      // Only the low 16 bits count.
      {0x3000060, -1},
      {0x30000a5, 44},
      {0x30000a6, 44},
      {0x27, 44},
      {0x28, 44},
      {0x10029, 45},
      {0xffff0002, 51},
      {0x300002a, 57},
      {0x30000a0, 44},
      {0x3000061, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MapBaseError(c.code), c.message) << std::hex << "0x" << c.code;
    // MappedMessage is MapBaseError with 58 in place of -1.
    EXPECT_EQ(MappedMessage(c.code), c.message == -1 ? 58 : c.message);
  }
}

// With data all zero or null, event 0x40003 gives 67; with data `one` or `high` it gives 0, which
// means no message. 0x1240001 gives the same 64 as 0x40001, while 0x40000, 0x40006 and 0x4ffff
// fall to 58.
TEST(CameraEvents, MessageTable) {
  const uint8_t zero[4] = {0, 0, 0, 0};
  const uint8_t one[4] = {1, 0, 0, 0};
  const uint8_t high[4] = {0, 0, 0, 0x80};
  const struct {
    uint32_t code;
    const void* data;
    int32_t message;
  } cases[] = {
      {0x40001, zero, 64},   {0x40002, zero, 66},    {0x40003, zero, 67}, {0x40003, one, 0},
      {0x40003, high, 0},    {0x40003, nullptr, 67}, {0x40004, zero, 65}, {0x40005, nullptr, 63},
      {0x4000d, zero, 59},   {0x40000, zero, 58},    {0x40006, zero, 58}, {0x4ffff, zero, 58},
      {0x1240001, zero, 64},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CameraEventMessage(c.code, c.data), c.message) << std::hex << "0x" << c.code;
  }
}

// Each event goes to whichever window is the target at that moment, and an event whose message is
// 0 posts nothing. The interface and the target are cleared afterwards so that later tests start
// with neither.
TEST(CameraEvents, PostedToTheEventTarget) {
  ScriptedUi ui;
  InstallUserInterface(&ui);
  const uint8_t zero[4] = {0, 0, 0, 0};
  const uint8_t one[4] = {1, 0, 0, 0};
  SetEventTargetWindow(Window::kInstructionsPage);
  OnCameraEvent(0x40002, zero, 0);
  OnCameraEvent(0x40003, one, 0);  // cover closed again: nothing
  SetEventTargetWindow(Window::kProgressDialog);
  OnCameraEvent(0x40003, zero, 0);
  EXPECT_EQ(ui.calls(), (std::vector<std::string>{"PostShowError(Instructions, 66)",
                                                  "PostShowError(Progress, 67)"}));
  InstallUserInterface(nullptr);
  SetEventTargetWindow(Window::kNone);
}

// After ConnectWithRetry has bound the fake library, BaseNotify delivers camera events: 0x40004
// reaches the Confirm page as 65. The flagged code and the code of another class post nothing, and
// ResetBindingForTesting drops the connection.
TEST(CameraEvents, ReachTheWizardThroughTheBinding) {
  FakeBaseScope base;
  ScriptedUi ui;
  InstallUserInterface(&ui);
  SetEventTargetWindow(Window::kConfirmPage);
  FirmwarePackage package;
  ASSERT_EQ(ConnectWithRetry(ui, Window::kInstructionsPage, package), 0);
  const uint8_t zero[4] = {0, 0, 0, 0};
  BaseNotify(0x40004, zero, 0, 0);
  BaseNotify(0x8040004, zero, 0, 0);  // flagged: ignored
  BaseNotify(0x20004, zero, 0, 0);    // another class: ignored
  EXPECT_EQ(ui.calls(), (std::vector<std::string>{"PostShowError(Confirm, 65)"}));
  InstallUserInterface(nullptr);
  SetEventTargetWindow(Window::kNone);
  ResetBindingForTesting();
}

}  // namespace
}  // namespace corvane
