// The queue is drained by a single idle callback rather than one main-loop
// callback per operation: a GLib invoke made on the UI thread itself runs at
// once and would jump ahead of operations queued before it.
#include "app/dispatch_queue.h"

namespace mv {

bool DispatchQueue::push(std::function<void()> op) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ops_.push_back(std::move(op));
    if (!wakePending_) wakePending_ = wake = true;
  }
  if (wake) wake_();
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
