#pragma once
// A blocking pool for tests: a few worker threads and a queue; the destructor runs what is
// queued and joins every worker.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace murmlet::testing {

struct TaskThreads {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::move_only_function<void()>> queue;
  bool closing = false;
  std::vector<std::thread> workers;

  explicit TaskThreads(int count = 8) {
    for (int i = 0; i < count; ++i) {
      workers.emplace_back([this] {
        for (;;) {
          std::move_only_function<void()> task;
          {
            std::unique_lock hold(mutex);
            ready.wait(hold, [this] { return closing || !queue.empty(); });
            if (queue.empty()) return;
            task = std::move(queue.front());
            queue.pop_front();
          }
          task();
        }
      });
    }
  }

  void run(std::move_only_function<void()> task) {
    {
      std::scoped_lock hold(mutex);
      queue.push_back(std::move(task));
    }
    ready.notify_one();
  }

  ~TaskThreads() {
    {
      std::scoped_lock hold(mutex);
      closing = true;
    }
    ready.notify_all();
    for (auto& worker : workers) worker.join();
  }
};

}  // namespace murmlet::testing
