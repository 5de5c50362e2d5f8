// The one BLAS routine the library uses, general matrix product C = A·B on column-major operands
// (no transposition, alpha 1, beta 0).
//
// The integer width of the Fortran interface differs between BLAS builds (32-bit for Debian's and
// Octave's, 64-bit for MATLAB's). The library calls this width-neutral wrapper; the wrapper itself
// (reg/core/blas_dgemm.cpp) is compiled separately for every binary, with the width of the BLAS
// that binary links, so one library build serves all hosts.
#pragma once

namespace reg::blas {

// C (m×n, leading dimension ldc) = A (m×k, lda) · B (k×n, ldb). C must not alias A or B.
void dgemm(int m, int n, int k, const double* A, int lda, const double* B, int ldb, double* C,
           int ldc);

}  // namespace reg::blas
