// camsim: serves one simulated camera on a Unix-domain socket, or (with --control or
// --inject-event) tells a running one to change.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "camsim/camsim.h"
#include "camsim/socket_server.h"
#include "platform/host.h"

namespace {

// Socket file name joined to the host's camsim socket folder when no --socket is given.
constexpr const char* kDefaultSocketName = "camsim.sock";

// Printed on stdout by --help or -h, after which main exits with status 0.
const char kUsage[] =
    "Usage: camsim [options]            serve a simulated camera\n"
    "       camsim --socket PATH --control LINE ...\n"
    "       camsim --socket PATH --inject-event CODE[:HEXPAYLOAD] [--split N,N,...]\n"
    "\n"
    "Serving:\n"
    "  --card DIR           folder that is the camera's memory card (default: no card)\n"
    "  --socket PATH        socket to serve on (default: camsim.sock in the user's own\n"
    "                       runtime folder, $XDG_RUNTIME_DIR/tamsel, or with\n"
    "                       TAMSEL_HOST_ROOT set <root>/run/tamsel/<uid>); one daemon\n"
    "                       per PATH, which it locks through the file PATH.lock (left\n"
    "                       in place when it ends)\n"
    "  --drive X:           drive name of the card (default A:)\n"
    "  --capacity KIB       card capacity in KiB (default: the file system's)\n"
    "  --model NAME         model name (default \"Kavro S10\")\n"
    "  --owner NAME         owner name\n"
    "  --firmware WORD      firmware version word (default 0x01000200)\n"
    "  --api-version WORD   Remote API version (default 0x00020001)\n"
    "  --flags WORD         property flags (default 0x80000000)\n"
    "  --battery VALUE      battery status (default 6, normal)\n"
    "  --body-id VALUE      body ID\n"
    "  --block-size N       function table entry 0 (0: absent; default 65536)\n"
    "  --no-post-connect    function table without entry 27\n"
    "  --wake-up B,B,...    answers to successive wake-up requests (default 0x43)\n"
    "  --busy N             answer the first N UI lock requests with busy\n"
    "  --no-card            start with the card removed\n"
    "  --card-full          report the card full\n"
    "  --fault LINE         apply a control line before serving (repeatable)\n"
    "\n"
    "Talking to a running camera (at --socket or the default socket):\n"
    "  --control LINE       apply a control line; prints the camera's answer\n"
    "  --inject-event CODE[:HEXPAYLOAD]   queue a notification on the interrupt pipe\n"
    "  --split N,N,...      send that notification in pieces of these sizes\n"
    "\n"
    "Control lines: event CODE [HEX] [split=N,..] | busy N | battery V |\n"
    "  card present|absent|full|notfull | model NAME | owner NAME | firmware WORD |\n"
    "  wakeup B,.. | delay MS [COUNT] | short BYTES [COUNT] | category CAT [COUNT] |\n"
    "  refuse-announce CODE [COUNT] | negotiation-result CODE | unplug | replug |\n"
    "  unplug-after-in BYTES | unplug-after-out BYTES | unplug-on-request ID |\n"
    "  event-on-request ID CODE [HEX] | status\n"
    "\n"
    "Event codes: 0x40001 low battery power-down, 0x40002 mode switch, 0x40003 card\n"
    "cover opened (payload: u32 data word), 0x40004 battery cover opened, 0x40005 idle\n"
    "power-down, 0x4000d connection problem.\n";

// Set from the signal handler: lock-free atomics are safe to touch there.
std::atomic<camsim::SocketServer*> g_server{nullptr};
// Records a stop that arrives before g_server is set, so main can still stop the server right
// after storing it.
volatile std::sig_atomic_t g_stop_requested = 0;

// Handler for SIGTERM and SIGINT. It always sets the flag, and asks the server to stop only once
// main has published it; before that, the flag alone carries the request.
void on_signal(int) {
  g_stop_requested = 1;
  camsim::SocketServer* server = g_server.load();
  if (server != nullptr) server->stop();
}

// Accepts the whole text as an unsigned 32-bit number in decimal, 0x-hex or leading-0 octal
// (strtoull base 0). It refuses empty text, trailing characters, a leading minus and anything
// above 0xFFFFFFFF. For example, "0x100" gives 256 and "12abc" fails. On failure *out is left
// untouched.
bool parse_u32(const char* text, uint32_t* out) {
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v > 0xFFFFFFFFull) {
    return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

// Reports a usage or setup error on stderr and yields exit status 2.
int fail(const std::string& message) {
  std::fprintf(stderr, "camsim: %s\n", message.c_str());
  return 2;
}

}  // namespace

// Runs in client mode when any --control or --inject-event was given: it sends each line to the
// running daemon and exits 0, or 1 if a line was refused. Otherwise it builds a Camera, applies
// the start settings and serves it until a signal stops the server.
int main(int argc, char** argv) {
  camsim::Options options;
  std::string socket_path;
  std::vector<std::string> start_faults;
  std::vector<std::string> controls;
  std::string split;
  bool no_card = false;
  bool card_full = false;
  uint32_t busy = 0;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Consumes the next argv entry as the option's value and advances i past it; returns false
    // when the option is the last argument.
    auto value = [&](const char** out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    const char* v = nullptr;
    uint32_t n = 0;
    // Flags without a value are matched first. Every option after the value() test needs a value,
    // so an unknown or valueless option at the end of argv fails with "missing value".
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--no-post-connect") {
      options.post_connect_wanted = false;
    } else if (arg == "--no-card") {
      no_card = true;
    } else if (arg == "--card-full") {
      card_full = true;
    } else if (!value(&v)) {
      return fail("unknown option or missing value: " + arg + " (see --help)");
    } else if (arg == "--card") {
      options.card_dir = v;
    } else if (arg == "--socket") {
      socket_path = v;
    } else if (arg == "--drive") {
      options.drive = v;
    } else if (arg == "--model") {
      options.model_name = v;
    } else if (arg == "--owner") {
      options.owner_name = v;
    } else if (arg == "--fault") {
      start_faults.push_back(v);
    } else if (arg == "--control") {
      controls.push_back(v);
    } else if (arg == "--split") {
      split = v;
    } else if (arg == "--inject-event") {
      // Turns CODE[:HEX] into a control line. For example, "0x40003:00000000" becomes "event
      // 0x40003 00000000", and "0x40001" becomes "event 0x40001".
      std::string event_arg = v;
      std::string line = "event " + event_arg.substr(0, event_arg.find(':'));
      if (event_arg.find(':') != std::string::npos)
        line += " " + event_arg.substr(event_arg.find(':') + 1);
      controls.push_back(line);
    } else if (arg == "--wake-up") {
      // Each comma-separated item must be 0..255, and the list replaces the defaults. The loop
      // also runs when start equals the size, so an empty list or a trailing comma yields an empty
      // item, which parse_u32 refuses. For example, "0x49,0x43" gives {0x49, 0x43}.
      std::string list = v;
      options.wake_up_answers.clear();
      size_t start = 0;
      while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        if (!parse_u32(list.substr(start, end - start).c_str(), &n) || n > 0xFF) {
          return fail("bad --wake-up list: " + list);
        }
        options.wake_up_answers.push_back(static_cast<uint8_t>(n));
        start = end + 1;
      }
    } else if (!parse_u32(v, &n)) {
      return fail("bad number for " + arg + ": " + v);
    } else if (arg == "--capacity") {
      options.card_capacity_kib = n;
    } else if (arg == "--firmware") {
      options.firmware_version = n;
    } else if (arg == "--api-version") {
      options.remote_api_version = n;
    } else if (arg == "--flags") {
      options.property_flags = n;
    } else if (arg == "--battery") {
      options.battery_status = n;
    } else if (arg == "--body-id") {
      options.body_id = n;
    } else if (arg == "--block-size") {
      options.block_size = n;
    } else if (arg == "--busy") {
      busy = n;
    } else {
      return fail("unknown option: " + arg + " (see --help)");
    }
  }

  // Remembered so that the user's runtime folder is created only for the default path.
  const bool default_socket = socket_path.empty();
  if (default_socket) socket_path = plat::host().camsim_socket_dir() + "/" + kDefaultSocketName;

  // Client mode: change a running camera.
  if (!controls.empty()) {
    // Appends " split=..." to every line starting with "event ", including ones given through
    // --control.
    if (!split.empty()) {
      for (std::string& line : controls) {
        if (line.rfind("event ", 0) == 0) line += " split=" + split;
      }
    }
    int status = 0;
    for (const std::string& line : controls) {
      std::string answer;
      // Lines are sent one at a time in the given order.
      int rc = camsim::send_control(socket_path, line, &answer);
      // EACCES with an answer carries the daemon's reason, which is shown instead of strerror.
      if (rc == EACCES && !answer.empty()) return fail(socket_path + ": " + answer);
      // EINVAL means the camera refused the line. Its answer is still printed, the exit status
      // becomes 1, and the remaining lines are still sent.
      if (rc != 0 && rc != EINVAL) return fail(socket_path + ": " + std::strerror(rc));
      std::printf("%s\n", answer.c_str());
      if (rc != 0) status = 1;
    }
    return status;
  }
  if (!split.empty()) return fail("--split goes with --inject-event");

  // Signals are caught from here on, so that a stop asked for while the socket is being
  // made still removes it.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // Writing to a client that has gone then fails with EPIPE instead of ending the daemon.
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<camsim::Camera> camera;
  int rc = camsim::Camera::create(options, &camera);
  if (rc != 0) return fail(std::string("cannot make the camera: ") + std::strerror(rc));
  // These settings are applied before the --fault lines, so a fault line can override them.
  if (no_card) camera->set_card_present(false);
  if (card_full) camera->set_card_full(true);
  if (busy != 0) camera->set_ui_lock_busy(busy);
  // Fault lines run in the order given, and the first refused one ends the program with the
  // camera's reason.
  for (const std::string& line : start_faults) {
    std::string answer;
    if (!camera->apply_control(line, &answer)) return fail("--fault " + line + ": " + answer);
  }

  if (default_socket) {
    std::string problem;
    // Only the default socket folder is created; the folder of an explicit --socket path must
    // already exist.
    if (plat::host().make_user_runtime_dir(&problem) != 0) {
      return fail("cannot use the socket folder " + problem);
    }
  }
  std::unique_ptr<camsim::SocketServer> server;
  rc = camsim::SocketServer::create(camera.get(), socket_path, &server);
  // EADDRINUSE is taken as another daemon holding this path's lock.
  if (rc == EADDRINUSE) return fail("another daemon serves " + socket_path);
  if (rc != 0) return fail(socket_path + ": " + std::strerror(rc));

  // Publishing the server lets the handler stop it. The check that follows catches a signal that
  // arrived before this store.
  g_server.store(server.get());
  if (g_stop_requested != 0) server->stop();

  std::printf("camsim: serving \"%s\" on %s\n", options.model_name.c_str(), socket_path.c_str());
  std::fflush(stdout);
  // Blocks until the server is stopped or fails.
  rc = server->run();
  // Cleared before the server is destroyed, so a later signal never calls stop() on a freed
  // object.
  g_server.store(nullptr);
  server.reset();  // ends the connections and removes the socket
  // The camera is destroyed after the server, which was created with a raw pointer to it.
  camera.reset();
  if (rc != 0) return fail(std::string("serving failed: ") + std::strerror(rc));
  return 0;
}
