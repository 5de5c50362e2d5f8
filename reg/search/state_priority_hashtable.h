// Open list of the branch-and-bound searches: a bucket queue keyed by upper bound.
//
// Bounds are small integer counts, so states are kept in one FIFO queue per key present, found
// through a hash map, plus a cursor on the highest key. Push is O(1); pop is O(1) except when the
// top queue empties, when the cursor walks down one key at a time to the next key present (keys
// are bounded by the number of points, so the walk is short). All states with a key at or below a
// new lower bound can be dropped queue by queue.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "reg/core/parallel.h"
#include "reg/search/data_indexation.h"

namespace reg::search {

// Heap bytes of one queued state, its queue node included, for the memory account; every
// allocation is counted with a typical allocator header of 16 bytes.
template <class SSR, class T>
std::size_t heldBytes(const SearchState<SSR, T>&) {
  return sizeof(SearchState<SSR, T>) + 2 * sizeof(void*) + 2 * 16;
}
template <class SSR, class T>
std::size_t heldBytes(const SearchStateML<SSR, T>& s) {
  return sizeof(SearchStateML<SSR, T>) + 2 * sizeof(void*) + 3 * 16 +
         static_cast<std::size_t>(s.matchCount > 0 ? s.matchCount : 1) * sizeof(int);
}

template <class SSR, class T, template <class, class> class State>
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

  struct Node {
    Node* next;
    StateType* state;  // owned
  };

  // Singly linked FIFO of the states of one key.
  struct Queue {
    Node* head = nullptr;
    Node* tail = nullptr;
    int size = 0;

    ~Queue() {
      Node* node = head;
      for (int i = 0; i < size; ++i) {
        Node* next = node->next;
        delete node->state;
        delete node;
        node = next;
      }
    }
  };

  explicit StatePriorityHashtable(int buckets)
      : table(buckets > 0 ? static_cast<std::size_t>(buckets) : 1) {}

  ~StatePriorityHashtable() {
    for (auto& entry : table) delete entry.second;
  }

  StatePriorityHashtable(const StatePriorityHashtable&) = delete;
  StatePriorityHashtable& operator=(const StatePriorityHashtable&) = delete;

  // Takes ownership of s; its key is s->upbnd.
  void push(StateType* s) {
    std::unique_ptr<StateType> owned(s);  // released to the queue once nothing can throw
    const T key = s->upbnd;
    auto it = table.find(key);
    if (it == table.end()) {
      std::unique_ptr<Queue> fresh(new Queue);
      it = table.emplace(key, fresh.get()).first;
      fresh.release();
    }
    Queue* q = it->second;
    const std::size_t b = heldBytes(*s);
    Node* node = new Node{nullptr, owned.release()};
    bytes_ += b;
    if (q->size == 0) {
      q->head = node;
    } else {
      q->tail->next = node;
    }
    q->tail = node;
    ++q->size;
    if (size == 0 || key > topKey) {
      topKey = key;
      topQueue = q;
    }
    ++size;
  }

  // Precondition: size > 0. The oldest state of the highest key; the caller takes ownership.
  StateType* pop() {
    Node* node = topQueue->head;
    StateType* s = node->state;
    bytes_ -= heldBytes(*s);
    topQueue->head = node->next;
    delete node;
    --topQueue->size;
    --size;
    if (topQueue->size > 0) return s;

    table.erase(topKey);
    delete topQueue;
    topQueue = nullptr;
    if (size == 0) {
      topKey = 0;
      return s;
    }
    auto it = table.end();
    do {
      --topKey;
      it = table.find(topKey);
    } while (it == table.end());
    topQueue = it->second;
    return s;
  }

  // Deletes every state whose key is at most lb.
  void prune(int lb) {
    for (auto it = table.begin(); it != table.end();) {
      if (it->first <= lb) {
        Node* node = it->second->head;
        for (int i = 0; i < it->second->size; ++i, node = node->next) {
          bytes_ -= heldBytes(*node->state);
        }
        size -= static_cast<unsigned int>(it->second->size);
        delete it->second;
        it = table.erase(it);
      } else {
        ++it;
      }
    }
    if (size == 0) topKey = 0;
  }

  // Deletes every state on up to `threads` threads, `perTask` states to a task. A search stopped by
  // its budget may hold millions of states scattered over the heap (a few hundred MB of match
  // lists after a second on all cores); released one by one on the calling thread they took a
  // fifth of a second, time the caller waits for beyond its limit. The nodes are gathered first,
  // then freed in chunks. States that own much themselves (a translation box with its rotation
  // search) go one to a task.
  void clear(int threads, std::size_t perTask = 4096) {
    std::vector<Node*> nodes;
    nodes.reserve(size);
    for (auto& entry : table) {
      Node* node = entry.second->head;
      for (int i = 0; i < entry.second->size; ++i, node = node->next) nodes.push_back(node);
      entry.second->size = 0;  // the nodes are freed below
      delete entry.second;
    }
    table.clear();
    size = 0;
    bytes_ = 0;
    topKey = 0;
    topQueue = nullptr;
    const std::size_t chunk = std::max<std::size_t>(perTask, 1);
    const auto release = [&](std::size_t c) {
      const std::size_t end = std::min(nodes.size(), (c + 1) * chunk);
      for (std::size_t k = c * chunk; k < end; ++k) {
        if (nodes[k] == nullptr) continue;
        delete nodes[k]->state;
        delete nodes[k];
        nodes[k] = nullptr;  // each slot belongs to one chunk, so to one thread
      }
    };
    const std::size_t chunks = (nodes.size() + chunk - 1) / chunk;
    try {
      parallel::forEach(threads, chunks, release);
    } catch (...) {
      // No pool thread could be started: what is left is freed here.
      for (std::size_t c = 0; c < chunks; ++c) release(c);
    }
  }

  bool empty() const { return size == 0; }
  // Heap bytes of the queued states (heldBytes), for the memory account.
  std::size_t bytes() const { return bytes_; }

  T topKey = 0;               // highest key present; 0 while empty
  Queue* topQueue = nullptr;  // its queue; meaningless while empty
  unsigned int size = 0;      // states held in all queues
  std::unordered_map<T, Queue*, Hash> table;

 private:
  std::size_t bytes_ = 0;
};

}  // namespace reg::search
