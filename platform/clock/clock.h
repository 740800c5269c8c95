// Clock: the time source components take through their constructors, so tests move time
// instead of sleeping. Wall time is for records and stamps, monotonic time for windows and
// timers. SystemClock is thread-safe; ManualClock is thread-safe and moves only when told.
#pragma once

#include <atomic>
#include <chrono>

namespace qv {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
  virtual std::chrono::steady_clock::time_point Monotonic() const = 0;
  // Whole Unix seconds of Now().
  int64_t UnixSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  }
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point Monotonic() const override {
    return std::chrono::steady_clock::now();
  }
};

// The process's real clock.
inline const Clock& RealClock() {
  static const SystemClock clock;
  return clock;
}

class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t unix_seconds = 1'700'000'000)
      : wall_ns_(unix_seconds * 1'000'000'000), mono_ns_(1'000'000'000) {}
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(wall_ns_.load())));
  }
  std::chrono::steady_clock::time_point Monotonic() const override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(mono_ns_.load()));
  }
  // Moves both readings forward.
  void Advance(std::chrono::nanoseconds d) {
    wall_ns_ += d.count();
    mono_ns_ += d.count();
  }
  // Sets the wall reading only (a clock change); the monotonic reading stays.
  void SetWall(int64_t unix_seconds) { wall_ns_ = unix_seconds * 1'000'000'000; }

 private:
  std::atomic<int64_t> wall_ns_;
  std::atomic<int64_t> mono_ns_;
};

}  // namespace qv
