// Fork-join parallelism on a pool of std::threads that the calling thread joins.
//
// forEach(threads, count, body) runs body(0) .. body(count - 1) on up to `threads` threads, the
// calling thread included, and returns once every call has returned. Calls nest: a body may call
// forEach again, and idle pool threads then help with the inner loop while the thread that opened
// it works on it too, so no thread ever waits for work that nobody runs.
//
// Which thread runs which index is not defined; callers that need results independent of the
// thread count write each index's result to its own slot and combine the slots in index order.
// Pool threads never touch the host API (reg/core/host.h) on their own: a body that runs there must
// allocate from the C++ heap, and forEachWithOutput hands the lines its bodies write back to the
// calling thread.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>

namespace reg::parallel {

// The most threads a search may ask for. Each thread reserves its stack and, on its first
// allocation, a heap arena of its own (glibc: 8 MB and 64 MB of address space), so thousands of
// them exhaust a process's address space long before they could speed anything up.
constexpr int kMaxThreads = 256;

// The system refused to start a thread (too many threads, or no address space left for a stack).
class ThreadStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Makes sure a loop on `threads` threads (the calling one included) finds its helpers: starts the
// pool threads missing. When the system refuses one, the threads this call started are ended again
// and ThreadStartError says how many were asked for, how many run and why.
void startThreads(int threads);

// Ends the pool threads beyond `keep` that wait for work (those still helping a loop end when it
// returns them), so that a call that asked for many threads leaves no more than `keep` behind. Safe
// while other loops run.
void keepThreads(int keep);

// The pool threads alive now.
int poolThreads();

// Ends the pool threads, which otherwise live until the static objects are destroyed; the next
// loop starts them again. For a plug-in about to be unloaded: a Windows DLL must not join threads
// from its static destructors (they run under the loader lock, which an ending thread needs), so
// its host's unload hook calls this first. Not while a loop runs.
void shutdown();

// The threads to free a stopped search's millions of small blocks with: `threads` where the C
// heap frees from many threads at once (glibc: a stopped search returned in half the time), one
// on Windows, whose heap serialises them (under wine 0.25 s on 15 threads against 0.03 s on one).
int releaseThreads(int threads);

// The number of hardware threads (at least 1).
int hardwareThreads();

// The thread count a search asked for `requested` threads uses: requested itself when positive
// (at most kMaxThreads), else the value of the environment variable REG_NUM_THREADS when it is a
// positive integer (at most kMaxThreads), else every hardware thread.
int resolveThreads(int requested);

// Runs body(i) for every i in [0, count) on up to `threads` threads (at least the calling thread).
// An exception thrown by a body stops the indices not yet started; the one of the lowest index
// among those thrown is rethrown here once every running body has returned.
void forEach(int threads, std::size_t count, const std::function<void(std::size_t)>& body);

// The same, with every line a body writes (reg/core/output.h) recorded and then written to the
// calling thread's sink in index order, so that the output is the same for any thread count and
// pool threads never write to the host console.
void forEachWithOutput(int threads, std::size_t count,
                       const std::function<void(std::size_t)>& body);

}  // namespace reg::parallel
