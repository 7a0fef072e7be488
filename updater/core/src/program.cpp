// The program entry of the wizard and the readme viewer.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "corvane/package.h"
#include "corvane/resources.h"
#include "corvane/wizard.h"
#include "platform/admin.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/invoker.h"
#include "platform/process.h"
#include "platform/sync.h"

namespace corvane {
namespace {

constexpr size_t kPathMax = 259;  // a 260-byte buffer less its NUL
constexpr const char* kDefaultViewer = "/usr/bin/xdg-open";

// The file name of a text such as "\readme.txt" (its backslash is the separator).
std::string FileNameOfText(uint32_t id) {
  std::string name = LoadText(id);
  while (!name.empty() && name.front() == '\\') name.erase(0, 1);
  return name;
}

}  // namespace

bool IsUserAdministrator() { return plat::is_user_administrator(); }

int LaunchReadme() {
  const std::string folder = PackageFolder();
  const std::string name = FileNameOfText(text::kReadmeName);
  plat::FoundEntry hit;
  if (folder.empty() || name.empty() ||
      plat::lookup_name(folder, name, plat::NameCase::kBlind, &hit) != 0 ||
      hit.kind != plat::EntryKind::kFile) {
    return ENOENT;
  }
  std::string path = folder;
  if (path.back() != '/') path += '/';
  path += hit.name;
  // A path that does not fit would have been cut into the name of another file.
  if (path.size() > kPathMax) return ENAMETOOLONG;

  std::string program = plat::environment_text(kReadmeViewerVariable);
  if (program.empty()) program = kDefaultViewer;

  // The wizard runs with administrator rights; the viewer is the user's program and gets
  // the rights of the user who started the wizard, never more.
  plat::StartOptions options;
  uint32_t user = 0;
  uint32_t group = 0;
  switch (plat::invoking_user(&user, &group)) {
    case plat::Invoker::kSelf:
      break;
    case plat::Invoker::kUser:
      options.as_user = true;
      options.user = user;
      options.group = group;
      break;
    case plat::Invoker::kUnknown:
      return EPERM;
  }
  // One argument, whatever blanks or shell characters the path holds: no shell is
  // involved, so the path is not put in quotation marks.
  std::unique_ptr<plat::Process> process;
  return plat::Process::start({program, path}, options, &process);
}

int RunProgram(UserInterface& ui, const std::function<int()>& showSheet) {
  std::unique_ptr<plat::NamedMutex> instance;
  bool existed = false;
  // One wizard per user session, as the name was local to the login session where the
  // wizard came from: another user's lock file cannot keep this user's wizard from
  // starting.
  if (plat::NamedMutex::create(plat::MutexScope::kSession, LoadText(text::kInstanceMutex),
                               plat::MutexAccess::kOwnerOnly, &instance, &existed) != 0 ||
      existed) {
    return 0;  // another copy runs (or none can be told apart): end silently
  }
  if (!IsUserAdministrator()) {
    ui.ShowWarning(Window::kNone, text::kNotAdministrator);
    return 0;
  }
  ResetWizardFlags();
  const int result = showSheet();
  const int exitCode = result == -1 ? 0 : result;
  if (ShowReadmeOnExit()) LaunchReadme();
  instance.reset();
  return exitCode;
}

}  // namespace corvane
