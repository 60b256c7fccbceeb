// The queue is drained by a single idle callback rather than one main-loop
// callback per operation: a GLib invoke made on the UI thread itself runs at
// once and would jump ahead of operations queued before it.
#include "app/dispatch_queue.h"

namespace mv {

bool DispatchQueue::push(std::function<void()> op) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ops_.push_back(std::move(op));
  // Under the lock: a close() waits for it, so the queue can be freed the
  // moment close() returns, even with a worker posting at that instant.
  if (!wakePending_) {
    wakePending_ = true;
    wake_();
  }
  return true;
}

void DispatchQueue::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(ops_);
    wakePending_ = false;
  }
  for (auto& op : batch) {
    // An operation may destroy the window: what follows it was queued for
    // a window that is gone.
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
    }
    // A fault in one operation must not take the others down with it.
    try {
      op();
    } catch (...) {
    }
  }
}

void DispatchQueue::close() {
  std::deque<std::function<void()>> dropped;  // destroyed outside the lock
  std::lock_guard lock(mu_);
  closed_ = true;
  dropped.swap(ops_);
}

}  // namespace mv
