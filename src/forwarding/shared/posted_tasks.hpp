#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace mirvane {

// Work handed to a loop from other threads, to run on the loop's own thread.
// Adding wakes nothing: the loop's owner wakes the loop after add.
template <typename Loop>
class PostedTasks {
  public:
    using Task = std::function<void(Loop&)>;

    void add(Task task) {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
    }

    // Runs the tasks added so far, outside the lock, so that a task may post
    // more (those run on a later turn).
    void runAll(Loop& loop) {
        std::vector<Task> tasks;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tasks.swap(tasks_);
        }
        for (Task& task : tasks) task(loop);
    }

  private:
    std::mutex mutex_;
    std::vector<Task> tasks_;
};

}  // namespace mirvane
