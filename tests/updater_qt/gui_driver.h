// Driving real Qt widgets from a test script.
//
// A wizard run nests modal event loops (the sheet, its message boxes, the progress
// dialog), each started from the handler of a button press. A test body running on the
// user-interface thread would be stuck inside the innermost loop, unable to answer the box
// that loop shows. So the script of a test runs on its own thread and acts on the widgets
// only through closures that the user-interface thread runs from whatever event loop is
// current:
//   - Gui(f) runs f on the user-interface thread and returns its result (f must not start
//     a modal loop: it is for looking at widgets);
//   - Post(f) queues f and returns at once (for presses that may open a modal loop);
//   - WaitUntil(cond) waits, with a time limit, until cond (run on the user-interface
//     thread) holds; it is checked whenever the event loop has handled all its events
//     (a short heartbeat wakes the loop for state that changes without an event), never
//     by sleeping in the script.
// Every hand-over goes through a std::mutex, so ThreadSanitizer sees the order of the two
// threads even though Qt's own locks are not instrumented.
//
// Thread-safety: construct and Run() on the user-interface thread; Gui, Post and
// WaitUntil from the script thread.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QTimer>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace guitest {

constexpr int kDefaultWaitMs = 20000;

class GuiDriver : public QObject {
  Q_OBJECT

 public:
  GuiDriver();
  ~GuiDriver() override;

  // Runs script on a new thread while this thread runs gui() (which may start modal
  // loops and returns when the program part under test ends); then keeps handling events
  // until the script has ended. Fails the test and ends the process when the GUI part is
  // still running 30 s after the script has ended (a failed script left a window open).
  void Run(const std::function<void()>& script, const std::function<void()>& gui);

  // --- from the script thread (never from the user-interface thread: nothing would
  // check the condition while it waits)
  void Post(std::function<void()> task);
  template <class F>
  auto Gui(F f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
      RunAndWait([&] { f(); });
    } else {
      std::optional<R> result;
      RunAndWait([&] { result.emplace(f()); });
      return std::move(*result);
    }
  }
  bool WaitUntil(const std::function<bool()>& cond, int timeoutMs = kDefaultWaitMs);

 private:
  // Runs one queued task (user-interface thread); reached by a queued call by name.
  Q_INVOKABLE void Drain();

  struct Waiter {
    std::function<bool()> cond;
    bool met = false;
  };
  void RunAndWait(const std::function<void()>& task);
  void Wake();
  void CheckWaiters();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
  QTimer heartbeat_;
};

// What a message box showed, taken when it became the active modal window.
struct SeenBox {
  std::string caption;
  std::string text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  std::vector<std::string> buttons;  // texts, in the box's layout order
  QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;  // the Enter button
  std::string ownerName;  // objectName of the owner window, "" when none
};

// --- helpers for the user-interface thread (inside Gui/Post closures)
// The active modal message box, or null.
QMessageBox* ActiveMessageBox();
SeenBox Describe(QMessageBox* box);
// Presses the box's button with that standard role through a real click.
bool PressBoxButton(QMessageBox* box, QMessageBox::StandardButton which);
// A top-level widget of that object name that is visible, or null.
QWidget* VisibleTopLevel(const QString& objectName);

// Script-side: waits for the active modal message box, describes it, presses which.
// Returns the description (caption "" when no box came in time).
SeenBox AnswerBox(GuiDriver& driver, QMessageBox::StandardButton which,
                  int timeoutMs = kDefaultWaitMs);

}  // namespace guitest
