// Operations handed to the UI thread from any thread, run there in the order
// they were queued.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace mv {

class DispatchQueue {
 public:
  // `wake` asks the UI thread to call drain() soon; it is called from the
  // pushing thread, under the queue's lock (so it must not push), only when
  // no drain is pending already.
  explicit DispatchQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

  // Queues `op`; false (and `op` dropped) once closed.
  bool push(std::function<void()> op);

  // UI thread: runs every operation queued so far, in order, until one of
  // them closes the queue. Operations queued while it runs wait for the
  // next drain, which the push asks for.
  void drain();

  // Drops what is queued, also what a drain under way has not run yet, and
  // refuses later pushes. Once it has returned no push touches the queue
  // any more, so the owner may free it.
  void close();

 private:
  const std::function<void()> wake_;  // constant after construction
  std::mutex mu_;
  std::deque<std::function<void()>> ops_;  // guarded by mu_
  bool wakePending_ = false;               // guarded by mu_
  bool closed_ = false;                    // guarded by mu_
};

}  // namespace mv
