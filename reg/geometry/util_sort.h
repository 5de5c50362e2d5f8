// Sorting an array while returning the permutation that sorted it, and applying such a
// permutation to other arrays. Arrays returned here come from the host allocator; the caller
// releases them with reg::host::release.
#pragma once

#include <cstdint>

namespace reg::util {

// Records sorted by sort_index: a value with its position before sorting.
struct ValueIndex {
  double value;
  std::uint32_t index;
};
struct ValueIndexUint {
  std::uint32_t value;
  std::uint32_t index;
};

// qsort comparators on the value alone: 1 when a's value is greater, -1 when b's is, 0 otherwise.
// A value that is not a number counts as greater than every number (and equal to another such
// value), so that the order stays total and qsort's result defined.
int compare_value_index(const void* a, const void* b);
int compare_value_index_uint(const void* a, const void* b);

// Sorts values[0..n) ascending in place and returns the new array idx of n indices with
// values_after[k] = values_before[idx[k]]. Applied to a permutation, idx is its inverse. The order
// of equal values is unspecified.
unsigned* sort_index(double* values, unsigned n);
unsigned* sort_index(unsigned* values, unsigned n);

// data_after[k] = data_before[idx[k]], through a temporary host array.
void sorted_by_index(double* data, const unsigned* idx, unsigned n);
void sorted_by_index(int* data, const unsigned* idx, unsigned n);

// The same through the caller's scratch array of n doubles, which keeps a copy of the result; no
// allocation, so that several arrays can be permuted with one buffer.
void sorted_by_index2(double* data, const unsigned* idx, unsigned n, double* scratch);

}  // namespace reg::util
