// A mutex and condition variable that clang's -Wthread-safety understands.
//
// std::mutex carries no capability annotations in libstdc++, so fields marked
// MV_GUARDED_BY(mu_) are only checked when mu_ is one of these. Other
// compilers see plain wrappers; the macros expand to nothing there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define MV_TSA(x) __attribute__((x))
#else
#define MV_TSA(x)
#endif

#define MV_CAPABILITY(x) MV_TSA(capability(x))
#define MV_SCOPED_CAPABILITY MV_TSA(scoped_lockable)
#define MV_GUARDED_BY(x) MV_TSA(guarded_by(x))
#define MV_PT_GUARDED_BY(x) MV_TSA(pt_guarded_by(x))
#define MV_ACQUIRED_AFTER(...) MV_TSA(acquired_after(__VA_ARGS__))
#define MV_REQUIRES(...) MV_TSA(requires_capability(__VA_ARGS__))
#define MV_EXCLUDES(...) MV_TSA(locks_excluded(__VA_ARGS__))
#define MV_ACQUIRE(...) MV_TSA(acquire_capability(__VA_ARGS__))
#define MV_RELEASE(...) MV_TSA(release_capability(__VA_ARGS__))
#define MV_TRY_ACQUIRE(...) MV_TSA(try_acquire_capability(__VA_ARGS__))
#define MV_NO_THREAD_SAFETY_ANALYSIS MV_TSA(no_thread_safety_analysis)

namespace mv {

class MV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() MV_ACQUIRE() { m_.lock(); }
  void unlock() MV_RELEASE() { m_.unlock(); }
  bool try_lock() MV_TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex m_;
};

// Holds a Mutex for the lifetime of the object.
class MV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) MV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() MV_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A condition variable waited on with a held Mutex. The analysis sees the
// mutex as held across the wait, which is what the caller may rely on.
class CondVar {
 public:
  // Releases mu while waiting; may wake spuriously.
  void Wait(Mutex& mu) MV_REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.m_, std::adopt_lock);
    cv_.wait(lk);
    lk.release();
  }
  // As Wait, giving up after `d` of real time.
  template <class Rep, class Period>
  void WaitFor(Mutex& mu, std::chrono::duration<Rep, Period> d) MV_REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.m_, std::adopt_lock);
    cv_.wait_for(lk, d);
    lk.release();
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace mv
