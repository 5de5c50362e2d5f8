// Configure-time check that a BLAS reads integer arguments of the width we pass. Each integer sits
// in front of a poison word: a BLAS that reads wider integers than declared sees enormous
// dimensions and fails or crashes instead of computing the 2x2 product.
#include <cstdint>
#include <cstdio>

#ifdef REG_BLAS_INT64
using blas_int = std::int64_t;
#else
using blas_int = std::int32_t;
#endif

extern "C" void dgemm_(const char*, const char*, const blas_int*, const blas_int*, const blas_int*,
                       const double*, const double*, const blas_int*, const double*,
                       const blas_int*, const double*, double*, const blas_int*);

int main() {
  const blas_int two[2] = {2, 0x40000000};
  const double one = 1.0, zero = 0.0;
  const double A[4] = {1, 2, 3, 4};  // column-major [1 3; 2 4]
  const double B[4] = {5, 6, 7, 8};  // column-major [5 7; 6 8]
  double C[4] = {0, 0, 0, 0};
  dgemm_("N", "N", two, two, two, &one, A, two, B, two, &zero, C, two);
  const double expected[4] = {23, 34, 31, 46};
  for (int i = 0; i < 4; ++i) {
    if (C[i] != expected[i]) {
      std::printf("dgemm gave %g %g %g %g\n", C[0], C[1], C[2], C[3]);
      return 1;
    }
  }
  return 0;
}
