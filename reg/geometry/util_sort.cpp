/*
 * Sorts by pairing each value with its starting position, running qsort on the pairs and unpacking
 * them into sorted values and a permutation. The gather functions then bring parallel arrays into
 * the same order by reading through that permutation.
 */
#include "reg/geometry/util_sort.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "reg/core/host.h"

namespace reg::util {

namespace {

template <class Record, class Value>
unsigned* sortIndex(Value* values, unsigned n, int (*compare)(const void*, const void*)) {
  host::HostArray<Record> records(n);
  for (unsigned k = 0; k < n; ++k) records[k] = Record{values[k], k};
  std::qsort(records.get(), n, sizeof(Record), compare);
  unsigned* idx = host::allocateArray<unsigned>(n);
  // Values {30, 10, 20} become {10, 20, 30} with idx {1, 2, 0}.
  for (unsigned k = 0; k < n; ++k) {
    idx[k] = records[k].index;
    values[k] = records[k].value;
  }
  return idx;
}

template <class T>
void sortedByIndex(T* data, const unsigned* idx, unsigned n) {
  host::HostArray<T> tmp(n);
  // Writing straight into data would lose entries still to be read: with idx {1, 2, 0}, step 0
  // overwrites data[0], which step 2 needs.
  for (unsigned k = 0; k < n; ++k) tmp[k] = data[idx[k]];
  if (n > 0) std::memcpy(data, tmp.get(), n * sizeof(T));
}

}  // namespace

int compare_value_index(const void* a, const void* b) {
  const double x = static_cast<const ValueIndex*>(a)->value;
  const double y = static_cast<const ValueIndex*>(b)->value;
  // With "0 for not a number" alone the order would not be transitive (NaN equal to both 1 and
  // 2), which leaves qsort's behaviour undefined; NaNs go last instead.
  const bool xNaN = std::isnan(x), yNaN = std::isnan(y);
  if (xNaN || yNaN) return xNaN == yNaN ? 0 : (xNaN ? 1 : -1);
  if (x > y) return 1;
  if (y > x) return -1;
  return 0;
}

int compare_value_index_uint(const void* a, const void* b) {
  const std::uint32_t x = static_cast<const ValueIndexUint*>(a)->value;
  const std::uint32_t y = static_cast<const ValueIndexUint*>(b)->value;
  // Comparing avoids the wrap of an unsigned difference: 0 - 3000000000 gives 1294967296, a
  // positive result for the smaller value.
  if (x > y) return 1;
  if (y > x) return -1;
  return 0;
}

unsigned* sort_index(double* values, unsigned n) {
  return sortIndex<ValueIndex>(values, n, compare_value_index);
}

unsigned* sort_index(unsigned* values, unsigned n) {
  return sortIndex<ValueIndexUint>(values, n, compare_value_index_uint);
}

void sorted_by_index(double* data, const unsigned* idx, unsigned n) {
  sortedByIndex(data, idx, n);
}

void sorted_by_index(int* data, const unsigned* idx, unsigned n) {
  sortedByIndex(data, idx, n);
}

void sorted_by_index2(double* data, const unsigned* idx, unsigned n, double* scratch) {
  // scratch must not overlap data, which is still being read here and is then the target of
  // memcpy.
  for (unsigned k = 0; k < n; ++k) scratch[k] = data[idx[k]];
  if (n > 0) std::memcpy(data, scratch, n * sizeof(double));
}

}  // namespace reg::util
