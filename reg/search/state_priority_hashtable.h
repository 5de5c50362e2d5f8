// Open list of the branch-and-bound searches: a bucket queue keyed by upper bound, owning its
// states by value.
//
// Bounds are small integer counts, so states are kept in one queue per key present, found through
// a hash map, plus a cursor on the highest key. Push is O(1); pop is O(1) except when the top queue
// empties, when the cursor walks down one key at a time to the next key present (keys are bounded
// by the number of points, so the walk is short). All states with a key at or below a new lower
// bound can be dropped queue by queue. Among equal keys the oldest leaves first (Fifo) or the
// newest (Lifo: a plateau of equal bounds is then taken depth first and holds little memory).
//
// The table is reached only through its operations; nothing outside walks its queues.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "reg/core/parallel.h"
#include "reg/search/data_indexation.h"

namespace reg::search {

// What a state holds on the heap beside itself: a number of blocks and their bytes.
struct OwnedHeap {
  std::size_t blocks = 0;
  std::size_t bytes = 0;
};
template <class SSR, class T>
OwnedHeap ownedHeap(const SearchState<SSR, T>&) {
  return {};
}
template <class SSR, class T>
OwnedHeap ownedHeap(const SearchStateML<SSR, T>& s) {
  return {1, static_cast<std::size_t>(s.matchCount > 0 ? s.matchCount : 1) * sizeof(int)};
}

// Bytes of one queued state for the memory account: the state, the link of a queue node, and a
// typical allocator header of 16 bytes for the node, the state and every block the state owns.
// The account keeps this model of one node per state whatever the queues' storage, so that a
// memory limit stops a search after the same states however they are laid out.
template <class State>
std::size_t heldBytes(const State& s) {
  const OwnedHeap heap = ownedHeap(s);
  return sizeof(State) + 2 * sizeof(void*) + (2 + heap.blocks) * 16 + heap.bytes;
}

enum class TieOrder { Fifo, Lifo };

template <class SSR, class T, template <class, class> class State, TieOrder Order = TieOrder::Fifo>
class StatePriorityHashtable {
 public:
  using StateType = State<SSR, T>;

  // Integer mixing hash (two multiply-xorshift rounds) so that consecutive keys spread over the
  // buckets.
  struct Hash {
    std::size_t operator()(T key) const {
      std::uint32_t h = static_cast<std::uint32_t>(key);
      h = ((h >> 16) ^ h) * 0x45d9f3bu;
      h = ((h >> 16) ^ h) * 0x45d9f3bu;
      h = (h >> 16) ^ h;
      return h;
    }
  };

  explicit StatePriorityHashtable(int buckets)
      : queues_(buckets > 0 ? static_cast<std::size_t>(buckets) : 1) {}

  StatePriorityHashtable(const StatePriorityHashtable&) = delete;
  StatePriorityHashtable& operator=(const StatePriorityHashtable&) = delete;

  // Keyed by s.upbnd.
  void push(StateType s) {
    const T key = s.upbnd;
    const std::size_t b = heldBytes(s);
    Queue& q = queues_[key];
    q.push_back(std::move(s));
    bytes_ += b;
    if (size_ == 0 || key > top_) {
      top_ = key;
      topQueue_ = &q;
    }
    ++size_;
  }

  // Precondition: !empty(). The state of the highest key (the oldest or newest among equals).
  StateType pop() {
    Queue& q = *topQueue_;
    StateType s = std::move(Order == TieOrder::Fifo ? q.front() : q.back());
    if (Order == TieOrder::Fifo) {
      q.pop_front();
    } else {
      q.pop_back();
    }
    bytes_ -= heldBytes(s);
    --size_;
    if (!q.empty()) return s;
    queues_.erase(top_);
    topQueue_ = nullptr;
    if (size_ == 0) {
      top_ = 0;
      return s;
    }
    auto it = queues_.end();
    do {
      --top_;
      it = queues_.find(top_);
    } while (it == queues_.end());
    topQueue_ = &it->second;
    return s;
  }

  // Drops every state whose key is at most lb.
  void prune(T lb) {
    for (auto it = queues_.begin(); it != queues_.end();) {
      if (it->first <= lb) {
        for (const StateType& s : it->second) bytes_ -= heldBytes(s);
        size_ -= static_cast<unsigned int>(it->second.size());
        it = queues_.erase(it);
      } else {
        ++it;
      }
    }
    if (size_ == 0) {
      top_ = 0;
      topQueue_ = nullptr;
    }
  }

  // Calls visit(state) for the states of keys from..below-1, lowest key first and in leaving order
  // within a key, while it returns true. A visit may change what a state holds, not its key.
  template <class Visit>
  void visitAscending(T from, T below, Visit visit) {
    for (T key = from; key < below; ++key) {
      const auto it = queues_.find(key);
      if (it == queues_.end()) continue;
      Queue& q = it->second;
      const std::size_t n = q.size();
      for (std::size_t i = 0; i < n; ++i) {
        StateType& s = q[Order == TieOrder::Fifo ? i : n - 1 - i];
        const std::size_t before = heldBytes(s);
        const bool more = visit(s);
        bytes_ += heldBytes(s);
        bytes_ -= before;
        if (!more) return;
      }
    }
  }

  // Drops every state on up to `threads` threads, `perTask` states to a task. A search stopped by
  // its budget may hold millions of states scattered over the heap (a few hundred MB of match
  // lists after a second on all cores); released one by one on the calling thread they took a
  // fifth of a second, time the caller waits for beyond its limit. States that own much
  // themselves (a translation box with its rotation search) go one to a task.
  void clear(int threads, std::size_t perTask = 4096) {
    std::vector<StateType*> states;
    states.reserve(size_);
    for (auto& entry : queues_) {
      for (StateType& s : entry.second) states.push_back(&s);
    }
    const std::size_t chunk = std::max<std::size_t>(perTask, 1);
    const std::size_t chunks = (states.size() + chunk - 1) / chunk;
    // What a state owns is released in the tasks; the queues' own blocks after them.
    const auto release = [&](std::size_t c) {
      const std::size_t end = std::min(states.size(), (c + 1) * chunk);
      for (std::size_t k = c * chunk; k < end; ++k) {
        if (states[k] == nullptr) continue;
        [[maybe_unused]] const StateType gone(std::move(*states[k]));
        states[k] = nullptr;  // each slot belongs to one chunk, so to one thread
      }
    };
    try {
      parallel::forEach(threads, chunks, release);
    } catch (...) {
      // No pool thread could be started: what is left is released here.
      for (std::size_t c = 0; c < chunks; ++c) release(c);
    }
    queues_.clear();
    size_ = 0;
    bytes_ = 0;
    top_ = 0;
    topQueue_ = nullptr;
  }

  bool empty() const { return size_ == 0; }
  unsigned int size() const { return size_; }
  // Highest key present; 0 while empty.
  T topKey() const { return top_; }
  // Whether any state of this key is queued.
  bool holds(T key) const { return queues_.count(key) != 0; }
  // Heap bytes of the queued states (heldBytes), for the memory account.
  std::size_t bytes() const { return bytes_; }

 private:
  using Queue = std::deque<StateType>;
  std::unordered_map<T, Queue, Hash> queues_;
  T top_ = 0;
  Queue* topQueue_ = nullptr;  // the queue of top_; null while empty
  unsigned int size_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace reg::search
