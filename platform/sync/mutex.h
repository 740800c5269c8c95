// Annotated mutexes and scoped locks, so that clang's -Wthread-safety checks what each mutex
// guards. Mutex and SharedMutex are not recursive.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "platform/sync/thread_annotations.h"

namespace qv {

// Wraps std::mutex with the capability attribute, so that GUARDED_BY and REQUIRES can name it and
// the analysis follows its Lock and Unlock.
class CAPABILITY("mutex") Mutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // The analysis counts the mutex as held only where the result was true, so callers must branch
  // on it.
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // For condition variables: the underlying mutex.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// Keeps a reference, so the Mutex must outlive the lock.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

class CAPABILITY("shared_mutex") SharedMutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Several readers can hold the mutex together, so code under this lock may read the guarded fields
// but not change them.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  // On a scoped lock a plain RELEASE also ends a shared hold.
  ~ReaderLock() RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Waits on a condition variable with a Mutex that the caller holds through a MutexLock.
template <typename Pred>
void CondWait(std::condition_variable& cv, Mutex& mu, Pred pred) REQUIRES(mu) {
  // Adopts the mutex the caller has already locked; locking it again here would deadlock.
  std::unique_lock<std::mutex> lk(mu.native(), std::adopt_lock);
  cv.wait(lk, pred);
  // Gives up ownership without unlocking. Otherwise lk would unlock on return and the caller's
  // MutexLock would unlock a second time.
  lk.release();
}

template <typename Clock, typename Duration, typename Pred>
bool CondWaitUntil(std::condition_variable& cv, Mutex& mu,
                   std::chrono::time_point<Clock, Duration> deadline, Pred pred) REQUIRES(mu) {
  std::unique_lock<std::mutex> lk(mu.native(), std::adopt_lock);
  // The result is the predicate's last value, so a condition met right at the deadline still gives
  // true.
  bool ok = cv.wait_until(lk, deadline, pred);
  lk.release();
  return ok;
}

}  // namespace qv
