// Entry point of the shared library: one trace line for each load notification.
//
// The loader of this platform tells a shared object about its load and unload (through
// constructor and destructor functions), not about threads that start or end; the
// thread notifications are answered like the others when a host delivers them.
#include <cstdint>

#include "trace.h"

#ifndef QZ_LIBRARY_NAME
#define QZ_LIBRARY_NAME "QZCLE121"
#endif
#ifndef QZ_LIBRARY_VERSION
#define QZ_LIBRARY_VERSION "1.2.1"
#endif

// The embedded version string: with the file name, the only difference between the builds.
extern "C" __attribute__((used, visibility("hidden"))) const char qz_library_version[] =
    "@(#)" QZ_LIBRARY_NAME " camera link library " QZ_LIBRARY_VERSION;

namespace {

constexpr uint32_t kProcessDetach = 0;
constexpr uint32_t kProcessAttach = 1;
constexpr uint32_t kThreadAttach = 2;
constexpr uint32_t kThreadDetach = 3;

}  // namespace

extern "C" __attribute__((visibility("hidden"))) int DllMain(void* /*module*/, uint32_t reason,
                                                             void* /*reserved*/) {
  switch (reason) {
    case kProcessAttach:
      QZ_LOG("DllMain: DLL_PROCESS_ATTACH.");
      break;
    case kProcessDetach:
      QZ_LOG("DllMain: DLL_PROCESS_DETACH.");
      break;
    case kThreadAttach:
      QZ_LOG("DllMain: DLL_THREAD_ATTACH.");
      break;
    case kThreadDetach:
      QZ_LOG("DllMain: DLL_THREAD_DETACH.");
      break;
    default:
      break;
  }
  return 1;
}

namespace {

__attribute__((constructor)) void library_loaded() { DllMain(nullptr, kProcessAttach, nullptr); }
__attribute__((destructor)) void library_unloaded() { DllMain(nullptr, kProcessDetach, nullptr); }

}  // namespace
