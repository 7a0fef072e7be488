#include "link_library.h"

#include <mutex>

#include "driverbase/qzl_base_api.h"
#include "platform/host.h"

namespace driverbase {
namespace {

struct LoaderState {
  std::mutex mutex;
  std::weak_ptr<LinkLibrary> current;
  LinkEntryPoints test_entry;
};

LoaderState& loader() {
  // Never destroyed: connections may outlive static destruction at process exit.
  static LoaderState* state = new LoaderState();
  return *state;
}

}  // namespace

uint32_t LinkLibrary::acquire(std::shared_ptr<LinkLibrary>* out) {
  LoaderState& state = loader();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (std::shared_ptr<LinkLibrary> current = state.current.lock()) {
    *out = std::move(current);
    return kQzlBaseOk;
  }
  if (state.test_entry.get_object != nullptr && state.test_entry.delete_object != nullptr) {
    out->reset(new LinkLibrary(nullptr, state.test_entry, ""));
    state.current = *out;
    return kQzlBaseOk;
  }
  // By full path from the system directory only: a library of the same name in the
  // working directory or on a search path is never picked up.
  const std::string folder = plat::host().system_dir();
  for (const char* name : kLinkLibraryNames) {
    const std::string path = folder + "/" + name;
    std::unique_ptr<plat::SharedLibrary> file;
    if (plat::SharedLibrary::open(path, &file) != 0) continue;
    LinkEntryPoints entry;
    entry.get_object = reinterpret_cast<GetObjectFn>(file->symbol("QZLL_GetObject"));
    entry.delete_object = reinterpret_cast<DeleteObjectFn>(file->symbol("QZLL_DeleteObject"));
    // A file without the exports is no link library; the next name may be one.
    if (entry.get_object == nullptr || entry.delete_object == nullptr) continue;
    out->reset(new LinkLibrary(std::move(file), entry, path));
    state.current = *out;
    return kQzlBaseOk;
  }
  return kQzlBaseErrNoLinkLibrary;
}

void set_link_entry_points_for_testing(const LinkEntryPoints& entry) {
  LoaderState& state = loader();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.test_entry = entry;
}

}  // namespace driverbase
