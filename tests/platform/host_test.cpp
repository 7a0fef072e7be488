// Host layout, shared libraries and fault injection counters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include "platform/dynlib.h"
#include "platform/host.h"
#include "platform/testing.h"

namespace {

struct LayoutCase {
  const char* root;
  const char* expected_root;
  const char* mutex_dir;
};

TEST(HostLayout, FoldersFollowFromTheRoot) {
  const LayoutCase cases[] = {
      {"/", "", "/run/lock"},
      {"/srv/sandbox", "/srv/sandbox", "/srv/sandbox/run/lock"},
      {"/srv/sandbox//", "/srv/sandbox", "/srv/sandbox/run/lock"},
      {"", "", "/run/lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    plat::HostLayout layout(c.root);
    EXPECT_EQ(layout.root(), c.expected_root);
    EXPECT_EQ(layout.mutex_dir(), c.mutex_dir);
    EXPECT_EQ(layout.system_dir(), std::string(c.expected_root) + "/usr/lib/tamsel");
    EXPECT_EQ(layout.backup_dir(), std::string(c.expected_root) + "/TSL_BACKUP");
    EXPECT_EQ(layout.runtime_dir(), std::string(c.expected_root) + "/run/tamsel");
  }
}

TEST(HostLayout, RelativeRootIsFixedAgainstTheCurrentFolder) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  plat::HostLayout layout("sandbox");
  const std::string base = std::string(cwd) == "/" ? "" : cwd;
  EXPECT_EQ(layout.root(), base + "/sandbox");
}

TEST(HostLayout, SetHostRootReplacesTheLayoutAndKeepsOldReferencesValid) {
  const std::string saved = plat::host().root();
  const plat::HostLayout& before = plat::host();
  plat::set_host_root("/srv/one");
  EXPECT_EQ(plat::host().mutex_dir(), "/srv/one/run/lock");
  EXPECT_EQ(before.root(), saved);  // still readable
  plat::set_host_root(saved.empty() ? "/" : saved);
  EXPECT_EQ(plat::host().root(), saved);
}

TEST(SharedLibrary, LoadsByNameAndLooksUpSymbols) {
  std::unique_ptr<plat::SharedLibrary> lib;
  std::string error;
  ASSERT_EQ(plat::SharedLibrary::open("libm.so.6", &lib, &error), 0) << error;
  ASSERT_NE(lib, nullptr);
  auto cosine = reinterpret_cast<double (*)(double)>(lib->symbol("cos"));
  ASSERT_NE(cosine, nullptr);
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
  EXPECT_EQ(lib->symbol("no_such_symbol_in_libm"), nullptr);
  EXPECT_EQ(lib->symbol(nullptr), nullptr);
}

TEST(SharedLibrary, MissingLibraryIsAnErrorWithText) {
  std::unique_ptr<plat::SharedLibrary> lib;
  std::string error;
  EXPECT_NE(plat::SharedLibrary::open("/nonexistent/QZCLE121.DLL", &lib, &error), 0);
  EXPECT_EQ(lib, nullptr);
  EXPECT_FALSE(error.empty());
  EXPECT_NE(plat::SharedLibrary::open("", &lib, nullptr), 0);
}

TEST(Faults, CountsArePerKindAndConsumedOneAtATime) {
  using plat::testing::Fault;
  plat::testing::clear_faults();
  plat::testing::fail_next(Fault::kDeviceOpen, 2);
  EXPECT_FALSE(plat::testing::take_fault(Fault::kMutexCreate));
  EXPECT_TRUE(plat::testing::take_fault(Fault::kDeviceOpen));
  EXPECT_TRUE(plat::testing::take_fault(Fault::kDeviceOpen));
  EXPECT_FALSE(plat::testing::take_fault(Fault::kDeviceOpen));
  plat::testing::fail_next(Fault::kThreadStart, 3);
  plat::testing::clear_faults();
  EXPECT_FALSE(plat::testing::take_fault(Fault::kThreadStart));
}

}  // namespace
