#include "gui_driver.h"

#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QPushButton>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace guitest {

GuiDriver::GuiDriver() {
  // Conditions are checked only when an event loop (of any depth) has run dry, so that a
  // script never acts on a state whose posted consequences are still queued (a user
  // cannot either). The heartbeat only wakes the loop, for state that changes without an
  // event (another thread's work).
  if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance()) {
    connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, [this] { CheckWaiters(); });
  }
  heartbeat_.setInterval(10);
  connect(&heartbeat_, &QTimer::timeout, this, [] {});
  heartbeat_.start();
}

GuiDriver::~GuiDriver() = default;

void GuiDriver::Run(const std::function<void()>& script, const std::function<void()>& gui) {
  bool scriptDone = false;  // written and read on this thread only (set by a posted task)
  std::thread thread([&] {
    script();
    Post([&] {
      scriptDone = true;
      // The GUI part must end on its own after the script; a script that failed half-way
      // may leave it waiting for a user forever.
      QTimer::singleShot(30000, this, [] {
        std::fprintf(stderr,
                     "gui_driver: the program under test is still running 30 s after "
                     "its script ended\n");
        std::fflush(stderr);
        std::_Exit(3);
      });
    });
  });
  gui();
  while (!scriptDone) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  thread.join();
}

void GuiDriver::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  Wake();
}

void GuiDriver::Wake() {
  // A queued call by name: Qt makes, carries and frees it on its own, so nothing of ours
  // passes between the threads outside mutex_.
  QMetaObject::invokeMethod(this, "Drain", Qt::QueuedConnection);
}

void GuiDriver::RunAndWait(const std::function<void()>& task) {
  bool done = false;
  Post([&] {
    task();
    std::lock_guard<std::mutex> lock(mutex_);
    done = true;
    changed_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return done; });
}

bool GuiDriver::WaitUntil(const std::function<bool()>& cond, int timeoutMs) {
  auto waiter = std::make_shared<Waiter>();
  waiter->cond = cond;
  std::unique_lock<std::mutex> lock(mutex_);
  waiters_.push_back(waiter);
  lock.unlock();
  // An empty queued call makes the loop turn, and the check follows when it runs dry.
  QMetaObject::invokeMethod(this, "Drain", Qt::QueuedConnection);
  lock.lock();
  const bool met =
      changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return waiter->met; });
  std::erase(waiters_, waiter);
  return met;
}

void GuiDriver::Drain() {
  // One task per wake-up event: a task posted after some Qt event runs after it.
  std::function<void()> task;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (tasks_.empty()) return;
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
  task();  // may start a modal loop, inside which later tasks run
}

void GuiDriver::CheckWaiters() {
  std::vector<std::shared_ptr<Waiter>> pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& w : waiters_) {
      if (!w->met) pending.push_back(w);
    }
  }
  for (const auto& w : pending) {
    if (w->cond()) {
      std::lock_guard<std::mutex> lock(mutex_);
      w->met = true;
      changed_.notify_all();
    }
  }
}

QMessageBox* ActiveMessageBox() {
  return qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
}

SeenBox Describe(QMessageBox* box) {
  SeenBox seen;
  seen.caption = box->windowTitle().toStdString();
  seen.text = box->text().toStdString();
  seen.icon = box->icon();
  for (QAbstractButton* b : box->buttons()) seen.buttons.push_back(b->text().toStdString());
  if (QPushButton* d = box->defaultButton()) seen.defaultButton = box->standardButton(d);
  if (QWidget* owner = box->parentWidget()) seen.ownerName = owner->objectName().toStdString();
  return seen;
}

bool PressBoxButton(QMessageBox* box, QMessageBox::StandardButton which) {
  QAbstractButton* button = box->button(which);
  if (button == nullptr || !button->isVisible() || !button->isEnabled()) return false;
  button->click();
  return true;
}

QWidget* VisibleTopLevel(const QString& objectName) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible() && w->objectName() == objectName) return w;
  }
  return nullptr;
}

SeenBox AnswerBox(GuiDriver& driver, QMessageBox::StandardButton which, int timeoutMs) {
  if (!driver.WaitUntil([] { return ActiveMessageBox() != nullptr; }, timeoutMs)) {
    ADD_FAILURE() << "no message box came";
    return SeenBox{};
  }
  return driver.Gui([which] {
    QMessageBox* box = ActiveMessageBox();
    if (box == nullptr) return SeenBox{};
    SeenBox seen = Describe(box);
    if (!PressBoxButton(box, which)) ADD_FAILURE() << "the box has no button " << which;
    return seen;
  });
}

}  // namespace guitest
