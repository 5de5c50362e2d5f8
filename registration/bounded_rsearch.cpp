#include "registration/bounded_rsearch.h"

#include <memory>
#include <vector>

#include "search/bnb_search.h"
#include "search/state_priority_hashtable.h"

namespace reg::search {

namespace {

using Cube = RotationSearchSpaceRegion3DOFS8;

// The cube of one rotation vector: its centre rotation is the rotation itself (angle clamped to
// π), so its lower bound is the quality of exactly that rotation.
Cube pointCube(const AxisAngle& a) {
  const Vector3 r{a.axis.x * a.angle, a.axis.y * a.angle, a.axis.z * a.angle};
  return {r, r};
}

// The best rotation quality found so far and the cube whose centre achieved it.
struct Incumbent {
  int quality;
  bool improved = false;
  Cube cube{};

  void offer(int q, const Cube& c) {
    if (q > quality) {
      quality = q;
      cube = c;
      improved = true;
    }
  }
};

int searchPlain(const DataIndexation<Cube>& dsi, Incumbent& best, int target, int buckets) {
  using State = SearchState<Cube, int>;
  const Cube root = Cube::whole();
  const int ub = dsi.evalUpperBound(root, best.quality);
  if (ub <= best.quality) return best.quality;

  StatePriorityHashtable<Cube, int, SearchState> table(buckets);
  detail::Children<Cube, 8> children;
  table.push(new State(root, ub));
  while (!table.empty()) {
    std::unique_ptr<State> state(table.pop());
    const int lb = dsi.evalLowerBound(state->region);
    if (lb > best.quality) {
      best.offer(lb, state->region);
      if (best.quality >= target) break;
      table.prune(lb);
    }
    if (state->upbnd <= best.quality) break;
    children.count = split(state->region, children.slots.data());
    state.reset();
    for (int j = 0; j < children.count; ++j) {
      const int cb = dsi.evalUpperBound(*children.slots[j], best.quality);
      if (cb > best.quality) table.push(new State(*children.slots[j], cb));
    }
    children.clear();
  }
  return best.quality;
}

int searchLists(const DataIndexation<Cube>& dsi, Incumbent& best, int target, int buckets) {
  using State = SearchStateML<Cube, int>;
  const int s = dsi.size();
  std::unique_ptr<int[]> rootList(new int[s > 0 ? s : 1]);
  for (int i = 0; i < s; ++i) rootList[i] = i;
  std::vector<bool> mask(static_cast<std::size_t>(s > 0 ? s : 0), false);

  const Cube root = Cube::whole();
  const int ub = dsi.evalUpperBound(root, best.quality, rootList.get(), s, mask);
  if (ub <= best.quality) return best.quality;

  StatePriorityHashtable<Cube, int, SearchStateML> table(buckets);
  int c = 0;
  for (int i = 0; i < s; ++i) {
    if (mask[i]) rootList[c++] = rootList[i];
  }
  detail::Children<Cube, 8> children;
  table.push(detail::makeListState<State>(root, ub, rootList, c));
  while (!table.empty()) {
    std::unique_ptr<State> parent(table.pop());
    const int lb = dsi.evalLowerBound(parent->region, parent->matchList, parent->matchCount);
    if (lb > best.quality) {
      best.offer(lb, parent->region);
      if (best.quality >= target) break;
      table.prune(lb);
    }
    if (parent->upbnd <= best.quality) break;
    children.count = split(parent->region, children.slots.data());
    for (int j = 0; j < children.count; ++j) {
      const int cb = dsi.evalUpperBound(*children.slots[j], best.quality, parent->matchList,
                                        parent->matchCount, mask);
      if (cb > best.quality) {
        int k = 0;
        for (int p = 0; p < parent->matchCount; ++p) k += mask[p] ? 1 : 0;
        std::unique_ptr<int[]> list(new int[k > 0 ? k : 1]);
        k = 0;
        for (int p = 0; p < parent->matchCount; ++p) {
          if (mask[p]) list[k++] = parent->matchList[p];
        }
        table.push(detail::makeListState<State>(*children.slots[j], cb, list, k));
      }
    }
    children.clear();
  }
  return best.quality;
}

}  // namespace

int bnb_rsearch_3dof_bounded(const DataIndexation<Cube>& dsi, bool lists,
                             const RotationQuery& query, int buckets, AxisAngle* result) {
  Incumbent best{query.lwbnd};
  if (query.seed != nullptr) {
    const Cube s = pointCube(*query.seed);
    best.offer(dsi.evalLowerBound(s), s);
  }
  if (best.quality < query.target) {
    if (lists) {
      searchLists(dsi, best, query.target, buckets);
    } else {
      searchPlain(dsi, best, query.target, buckets);
    }
  }
  if (best.improved && result != nullptr) *result = best.cube.centreRotation();
  return best.quality;
}

}  // namespace reg::search
