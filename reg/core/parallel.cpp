#include "reg/core/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "reg/core/output.h"

namespace reg::parallel {

namespace {

// One forEach call: its indices are claimed one at a time by the threads that join it.
struct Job {
  const std::function<void(std::size_t)>* body;
  std::size_t count;
  int maxHelpers;  // pool threads that may join besides the calling thread

  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};

  std::mutex mutex;  // guards everything below
  std::condition_variable idle;
  int helpers = 0;  // pool threads inside run()
  std::exception_ptr error;
  std::size_t errorIndex = 0;

  // Runs indices until none is left. A failure is checked before an index is claimed, never
  // after: indices are claimed in ascending order, so every index below a failed one has been
  // claimed and runs, and the lowest failing index is the one rethrown.
  void run() {
    for (;;) {
      if (failed.load(std::memory_order_relaxed)) return;
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      try {
        (*body)(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!error || i < errorIndex) {
          error = std::current_exception();
          errorIndex = i;
        }
        failed.store(true, std::memory_order_relaxed);
      }
    }
  }

  bool exhausted() const { return next.load(std::memory_order_relaxed) >= count; }
};

// A pool thread; `retired` (guarded by the pool's mutex) tells it to end once it waits again.
struct Worker {
  std::thread thread;
  bool retired = false;
};

// Pool threads wait for open jobs; the newest job is served first, so that a nested loop, which
// is usually on the critical path of the loop around it, gets help before its siblings.
class Pool {
 public:
  static Pool& instance() {
#if defined(_WIN32)
    // Never destroyed on Windows: joining the threads from a static destructor at exit can
    // deadlock there (under wine a finished test process sat at exit until killed), and the end of
    // the process ends them anyway. A plug-in ends them through shutdown() before it is unloaded.
    static Pool* pool = new Pool;
    return *pool;
#else
    static Pool pool;
    return pool;
#endif
  }

  ~Pool() {
    stop();
  }

  // Ends and joins every pool thread; the next loop that needs helpers starts them anew. Only
  // when no loop runs.
  void stop() {
    std::vector<std::unique_ptr<Worker>> ending;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      ending.swap(workers_);
    }
    wake_.notify_all();
    for (std::unique_ptr<Worker>& w : ending) w->thread.join();
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
  }

  // Makes sure `n` pool threads exist, as far as the system lets it start them; returns how many
  // exist and, when one could not start, why.
  int reserve(int n, std::string* failure = nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (static_cast<int>(workers_.size()) < n) {
      std::unique_ptr<Worker> w(new (std::nothrow) Worker);
      if (!w) {
        if (failure != nullptr) *failure = "out of memory";
        break;
      }
      Worker* self = w.get();
      try {
        w->thread = std::thread([this, self] { serve(self); });
      } catch (const std::system_error& e) {
        if (failure != nullptr) *failure = e.what();
        break;
      }
      workers_.push_back(std::move(w));
    }
    return static_cast<int>(workers_.size());
  }

  // Retires the threads beyond the first `keep` and joins them once they have left their loops.
  void trim(int keep) {
    std::vector<std::unique_ptr<Worker>> ending;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const std::size_t k = static_cast<std::size_t>(std::max(keep, 0));
      while (workers_.size() > k) {
        workers_.back()->retired = true;
        ending.push_back(std::move(workers_.back()));
        workers_.pop_back();
      }
    }
    if (ending.empty()) return;
    wake_.notify_all();
    for (std::unique_ptr<Worker>& w : ending) w->thread.join();
  }

  int size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(workers_.size());
  }

  void open(Job* job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(job);
    }
    if (job->maxHelpers == 1) {
      wake_.notify_one();
    } else {
      wake_.notify_all();
    }
  }

  // After close() returns no pool thread joins the job any more.
  void close(Job* job) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), job), jobs_.end());
  }

 private:
  Pool() = default;

  // The newest job that still has indices and room for a helper; registers the caller as one.
  Job* take() {
    for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) {
      Job* job = *it;
      if (job->exhausted()) continue;
      std::lock_guard<std::mutex> lock(job->mutex);
      if (job->helpers < job->maxHelpers) {
        ++job->helpers;
        return job;
      }
    }
    return nullptr;
  }

  void serve(const Worker* self) {
    // Nothing a pool thread writes outside forEachWithOutput may reach the host console.
    const out::Scope quiet(quietOutput());
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      Job* job = nullptr;
      wake_.wait(lock, [&] { return stopping_ || self->retired || (job = take()) != nullptr; });
      if (job == nullptr) return;
      lock.unlock();
      job->run();
      {
        std::lock_guard<std::mutex> jobLock(job->mutex);
        --job->helpers;
        // The opener may destroy the job as soon as the lock is released.
        job->idle.notify_all();
      }
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job*> jobs_;
  std::vector<std::unique_ptr<Worker>> workers_;
  bool stopping_ = false;
};

}  // namespace

void shutdown() {
  Pool::instance().stop();
}

void startThreads(int threads) {
  const int helpers = std::min(std::max(threads, 1), kMaxThreads) - 1;
  Pool& pool = Pool::instance();
  const int before = pool.size();
  std::string failure;
  const int running = pool.reserve(helpers, &failure);
  if (running >= helpers) return;
  pool.trim(before);
  std::ostringstream message;
  message << "Could not start the search threads: " << threads << " asked for, only " << running + 1
          << " could run (" << failure << "). Ask for fewer threads.";
  throw ThreadStartError(message.str());
}

void keepThreads(int keep) {
  Pool::instance().trim(keep);
}

int poolThreads() {
  return Pool::instance().size();
}

int releaseThreads(int threads) {
#if defined(_WIN32)
  (void)threads;
  return 1;
#else
  return threads;
#endif
}

int hardwareThreads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

int resolveThreads(int requested) {
  if (requested > 0) return std::min(requested, kMaxThreads);
  if (const char* env = std::getenv("REG_NUM_THREADS")) {
    char* end = nullptr;
    const long n = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && n > 0) {
      return n > kMaxThreads ? kMaxThreads : static_cast<int>(n);
    }
  }
  return std::min(hardwareThreads(), kMaxThreads);
}

void forEach(int threads, std::size_t count, const std::function<void(std::size_t)>& body) {
  if (count == 0) return;
  int helpers = static_cast<int>(
      std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)) - 1, count - 1));
  Pool& pool = Pool::instance();
  // Threads the system does not start leave their indices to the others: which thread runs an
  // index never changes a result.
  if (helpers > 0) helpers = std::min(helpers, pool.reserve(helpers));
  if (helpers == 0) {
    for (std::size_t i = 0; i < count; ++i) body(i);
    return;
  }
  Job job;
  job.body = &body;
  job.count = count;
  job.maxHelpers = helpers;
  pool.open(&job);
  job.run();
  pool.close(&job);
  std::unique_lock<std::mutex> lock(job.mutex);
  job.idle.wait(lock, [&] { return job.helpers == 0; });
  if (job.error) std::rethrow_exception(job.error);
}

void forEachWithOutput(int threads, std::size_t count,
                       const std::function<void(std::size_t)>& body) {
  if (count == 0) return;
  if (std::max(threads, 1) == 1 || count == 1) {
    // In index order on this thread already.
    for (std::size_t i = 0; i < count; ++i) body(i);
    return;
  }
  std::vector<RecordingSink> lines(count);
  std::exception_ptr error;
  try {
    forEach(threads, count, [&](std::size_t i) {
      const out::Scope scope(lines[i]);
      body(i);
    });
  } catch (...) {
    error = std::current_exception();
  }
  OutputSink& sink = out::current();
  for (const RecordingSink& l : lines) {
    if (!l.text().empty()) sink.write(l.text());
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace reg::parallel
