// Hands work from any thread to the Qt main thread. Tasks of the core call the shell from the
// runtime's workers; everything that touches a widget or a page must run on the main thread.
// The gate outlives the shell object: once the shell is gone, posted work is dropped instead
// of reaching a destroyed object, and a waiting query gets its fallback.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

namespace tovik::shell {

class MainThreadGate {
 public:
  explicit MainThreadGate(QObject* target) : target_(target) {}

  static bool on_main_thread() {
    return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
  }

  // Queues `work` on the main thread; false once the target is gone.
  bool post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (!target_) return false;
    return QMetaObject::invokeMethod(target_, std::move(work), Qt::QueuedConnection);
  }

  void close() {
    std::lock_guard lock(mutex_);
    target_ = nullptr;
  }

  // Runs `query` on the main thread and waits for its answer; from the main thread itself it
  // runs at once. The main thread never waits here for another thread. A query that cannot
  // be delivered, or gets no answer in time, gives `fallback`.
  template <class T>
  T query(std::function<T()> work, T fallback, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (on_main_thread()) return work();
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> answer = promise->get_future();
    if (!post([promise, work = std::move(work)] { promise->set_value(work()); })) return fallback;
    if (answer.wait_for(limit) != std::future_status::ready) return fallback;
    try {
      return answer.get();
    } catch (const std::future_error&) {  // dropped with the shell, never run
      return fallback;
    }
  }

 private:
  std::mutex mutex_;
  QObject* target_;
};

}  // namespace tovik::shell
