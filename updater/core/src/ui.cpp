/*
 * Keeps one process-wide user interface pointer that any thread may install or read atomically.
 */
#include "corvane/ui.h"

#include <atomic>

namespace corvane {
namespace {
std::atomic<UserInterface*> g_installed{nullptr};
}  // namespace

void InstallUserInterface(UserInterface* ui) { g_installed.store(ui); }
UserInterface* InstalledUserInterface() { return g_installed.load(); }

}  // namespace corvane
