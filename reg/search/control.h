// What may end a search before its bounds meet: a deadline, a memory budget, a cancellation flag,
// a host interrupt; and the progress line of long runs.
//
// One SearchControl serves a whole call, nested searches included: the loops reach it through
// SearchStats::control (or, for searches called through a plain RotationSearchFn, through the
// calling thread's ControlScope) and make one call per iteration on a LoopControl. Once anything
// stops the search the control stays stopped, so every enclosing loop ends at its next check as
// well; a loop that sees the stop while bounding a child discards that bound, which is only the
// best the inner search had found so far, not a bound.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstddef>
#include <functional>
#include <thread>
#include <utility>

#include "reg/core/output.h"
#include "reg/search/data_indexation.h"

namespace reg::search {

enum class StopReason { None, TimeLimit, MemoryLimit, Cancelled };

class SearchControl {
 public:
  using Clock = std::chrono::steady_clock;

  // The clock starts now; the calling thread is the one allowed to poll `interrupted`.
  SearchControl() : start_(Clock::now()), owner_(std::this_thread::get_id()) {}
  SearchControl(const SearchControl&) = delete;
  SearchControl& operator=(const SearchControl&) = delete;

  // Seconds from construction; 0 or less: none.
  void setTimeLimit(double seconds) {
    // Beyond a year the deadline would only overflow the clock's range.
    hasDeadline_ = seconds > 0.0 && seconds < 3.2e7;
    if (hasDeadline_) {
      limit_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
      deadline_ = start_ + limit_;
    }
  }
  // Bytes of state tables and indexes held at once; 0: none.
  void setMemoryLimit(std::size_t bytes) { memoryLimit_ = bytes; }
  std::size_t memoryLimit() const { return memoryLimit_; }
  void setCancelFlag(const std::atomic<bool>* flag) { cancel_ = flag; }
  // Polled from the constructing thread only, at most every kInterruptPeriod.
  void setInterrupted(std::function<bool()> interrupted) { interrupted_ = std::move(interrupted); }
  // A progress line from the outermost loop every `seconds`.
  void setVerbose(bool verbose, double seconds = 2.0) {
    verbose_ = verbose;
    progressPeriod_ =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    nextProgress_ = start_ + progressPeriod_;
  }

  // An allocation failed inside the search: it ends as if it had reached its memory limit (status
  // MemoryLimit, the best so far, the bounds still open), since the memory the host has left is a
  // limit too, one that no account of bytes sees.
  void stopForMemory() { stop(StopReason::MemoryLimit); }

  // True once any budget or cancellation ended the search; it stays so.
  bool stopped() const { return reason_.load(std::memory_order_relaxed) != StopReason::None; }
  StopReason reason() const { return reason_.load(std::memory_order_relaxed); }

  // Checks every limit (cheap: one clock read, one atomic load, the interrupt poll only when due).
  bool check() {
    if (stopped()) return true;
    if (cancel_ != nullptr && cancel_->load(std::memory_order_relaxed)) {
      return stop(StopReason::Cancelled);
    }
    if (memoryLimit_ > 0 && held() > memoryLimit_) return stop(StopReason::MemoryLimit);
    const Clock::time_point now = Clock::now();
    if (hasDeadline_ && now + releaseTime() >= deadline_) return stop(StopReason::TimeLimit);
    // Only the owner reads and writes the time of the next poll: worker threads check the other
    // limits at the same time.
    if (interrupted_ && std::this_thread::get_id() == owner_ && now >= nextInterruptPoll_) {
      nextInterruptPoll_ = now + kInterruptPeriod;
      if (interrupted_()) return stop(StopReason::Cancelled);
    }
    return false;
  }

  // The running account of bytes held by every live table and index of the call.
  void account(long long delta) {
    const long long now = held_.fetch_add(delta, std::memory_order_relaxed) + delta;
    long long peak = peak_.load(std::memory_order_relaxed);
    while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
  }
  std::size_t held() const {
    const long long h = held_.load(std::memory_order_relaxed);
    return h > 0 ? static_cast<std::size_t>(h) : 0;
  }
  std::size_t peak() const { return static_cast<std::size_t>(peak_.load()); }

  double seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

  // The outermost loop reports here once per iteration; a line is written when one is due.
  void progress(unsigned long long states, int best, int openBound) {
    if (!verbose_ || std::this_thread::get_id() != owner_) return;
    const Clock::time_point now = Clock::now();
    if (now < nextProgress_) return;
    nextProgress_ = now + progressPeriod_;
    out::Line line;
    line << "progress: " << std::floor(seconds() * 10.0) / 10.0 << " s, " << states
         << " states, best " << best;
    if (openBound == INT_MIN) {
      line << ", no bound open";
    } else {
      // The gap: how many more matches the best transform could still be short of the optimum.
      line << ", open bound " << openBound << ", gap " << (openBound > best ? openBound - best : 0);
    }
    line << ", " << held() / 1048576 << " MB";
  }

  // Loops nested in one another register here; only the outermost one reports progress.
  int enter() { return depth_++; }
  void leave() { --depth_; }

  static constexpr Clock::duration kInterruptPeriod = std::chrono::milliseconds(50);
  // What releasing the tables and indexes of a stopped search costs per byte held: they are
  // millions of small allocations scattered over the heap (measured 0.3 to 1.4 ns per byte, on
  // one thread and on 15). The sanitizers' allocators free several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static constexpr double kReleaseSecondsPerByte = 4e-9;
#else
  static constexpr double kReleaseSecondsPerByte = 1e-9;
#endif

 private:
  // The time limit covers the return too: a search stops early enough to release what it holds
  // by the deadline, but never more than a tenth of the limit before it.
  Clock::duration releaseTime() const {
    const std::chrono::duration<double> estimate(static_cast<double>(held()) *
                                                 kReleaseSecondsPerByte);
    return std::min(std::chrono::duration_cast<Clock::duration>(estimate), limit_ / 10);
  }

  bool stop(StopReason why) {
    StopReason none = StopReason::None;
    reason_.compare_exchange_strong(none, why, std::memory_order_relaxed);
    return true;
  }

  Clock::time_point start_;
  std::thread::id owner_;
  bool hasDeadline_ = false;
  Clock::time_point deadline_{};
  Clock::duration limit_{};
  std::size_t memoryLimit_ = 0;
  const std::atomic<bool>* cancel_ = nullptr;
  std::function<bool()> interrupted_;
  Clock::time_point nextInterruptPoll_{};
  bool verbose_ = false;
  Clock::duration progressPeriod_{};
  Clock::time_point nextProgress_{};
  std::atomic<StopReason> reason_{StopReason::None};
  std::atomic<long long> held_{0};
  std::atomic<long long> peak_{0};
  std::atomic<int> depth_{0};
};

namespace detail {
inline SearchControl*& currentControl() {
  thread_local SearchControl* control = nullptr;
  return control;
}
}  // namespace detail

// Makes `control` the one that searches on this thread find when their caller passed none (the
// rotation searches a 6-DOF search calls through a RotationSearchFn, the local refinement).
class ControlScope {
 public:
  explicit ControlScope(SearchControl* control) : previous_(detail::currentControl()) {
    detail::currentControl() = control;
  }
  ~ControlScope() { detail::currentControl() = previous_; }
  ControlScope(const ControlScope&) = delete;
  ControlScope& operator=(const ControlScope&) = delete;

 private:
  SearchControl* previous_;
};

// The control a search with these stats answers to: theirs, else the calling thread's (or none).
inline SearchControl* controlOf(const SearchStats* stats) {
  if (stats != nullptr && stats->control != nullptr) return stats->control;
  return detail::currentControl();
}

// For a handler of std::bad_alloc outside a loop (an index being built, a task of a nested search):
// stops `control` for memory and returns true, or returns false when there is no control, so that
// the caller rethrows.
//
//   try { index.sweep(); } catch (const std::bad_alloc&) {
//     if (!stopForMemory(controlOf(stats))) throw;
//   }
inline bool stopForMemory(SearchControl* control) {
  if (control == nullptr) return false;
  control->stopForMemory();
  return true;
}

// One loop's side of the control: its share of the memory account and its stop test.
//
//   LoopControl control(stats, dsi.bytes());
//   while (!table.empty()) {
//     if (control.stop(table.bytes(), best, table.topKey)) { noteOpen(...); break; }
//     ...
class LoopControl {
 public:
  // `fixedBytes`: what the loop holds for its whole life (its index).
  explicit LoopControl(const SearchStats* stats, std::size_t fixedBytes = 0)
      : control_(controlOf(stats)) {
    if (control_ == nullptr) return;
    outermost_ = control_->enter() == 0;
    charge(fixedBytes);
    fixed_ = fixedBytes;
  }
  ~LoopControl() {
    if (control_ == nullptr) return;
    control_->account(-static_cast<long long>(charged_));
    control_->leave();
  }
  LoopControl(const LoopControl&) = delete;
  LoopControl& operator=(const LoopControl&) = delete;

  // Once per iteration: `tableBytes` held by the loop's state table now, `best` the quality so
  // far, `openBound` the highest upper bound still open. True: end the loop now.
  bool stop(std::size_t tableBytes, int best, int openBound) {
    if (control_ == nullptr) return false;
    charge(fixed_ + tableBytes);
    ++iterations_;
    if (outermost_) control_->progress(iterations_, best, openBound);
    return control_->check();
  }

  // After an inner search: whether it (or anything) stopped the call, so that what it returned is
  // no bound.
  bool stopped() const { return control_ != nullptr && control_->stopped(); }

  // In a loop's handler of std::bad_alloc: stops the call for memory and returns true, so that the
  // loop ends as at any stop (its best, its open bound); false when no control watches the loop,
  // whose caller then gets the exception.
  bool outOfMemory() {
    if (control_ == nullptr) return false;
    control_->stopForMemory();
    return true;
  }

 private:
  void charge(std::size_t bytes) {
    control_->account(static_cast<long long>(bytes) - static_cast<long long>(charged_));
    charged_ = bytes;
  }

  SearchControl* control_;
  bool outermost_ = false;
  std::size_t fixed_ = 0;
  std::size_t charged_ = 0;
  unsigned long long iterations_ = 0;
};

}  // namespace reg::search
