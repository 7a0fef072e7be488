// A simulated camera with a card folder in a temporary directory and a host-side client
// on an in-process device handle.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "camsim/camsim.h"
#include "wire_client.h"

namespace camsim_test {

class SimCameraTest : public ::testing::Test {
 protected:
  // Tests change `options` and call Make() again when the defaults do not suit them.
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(::mkdir(dir.sub("card").c_str(), 0755), 0);
    options.card_dir = dir.sub("card");
    options.card_capacity_kib = 1024;
    options.clock_start = 1000000;
    Make();
  }

  void Make() {
    camera.reset();
    ASSERT_EQ(camsim::Camera::create(options, &camera), 0);
    client = std::make_unique<WireClient>(camera->open_device());
  }

  // Files on the card, relative to its folder.
  void put(const std::string& name, const std::string& text) { dir.write("card/" + name, text); }
  void put(const std::string& name, const Bytes& data) { dir.write("card/" + name, data); }
  Bytes get(const std::string& name) const { return dir.read("card/" + name); }
  bool on_card(const std::string& name) const { return dir.exists("card/" + name); }
  void mkdir_card(const std::string& name) {
    ASSERT_EQ(::mkdir(dir.sub("card/" + name).c_str(), 0755), 0);
  }

  size_t protocol_errors() const { return camera->status().protocol_errors.size(); }

  TempDir dir;
  camsim::Options options;
  std::unique_ptr<camsim::Camera> camera;
  std::unique_ptr<WireClient> client;
};

// A camera that has already been connected (negotiated) by the client.
class SimConnectedCameraTest : public SimCameraTest {
 protected:
  void SetUp() override {
    SimCameraTest::SetUp();
    ASSERT_TRUE(client->connect());
  }
  // After a connected test the camera must not have seen any protocol fault unless the
  // test made one on purpose (and cleared the expectation).
  bool expect_clean = true;
  void TearDown() override {
    if (expect_clean && camera) {
      for (const std::string& e : camera->status().protocol_errors) ADD_FAILURE() << e;
    }
  }
};

}  // namespace camsim_test
