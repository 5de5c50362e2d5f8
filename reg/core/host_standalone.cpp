// Host services outside MATLAB and Octave: the C allocator and standard output.
#include "reg/core/host.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace reg::host {

// A zero-byte request still yields a distinct pointer, as the MEX allocator does, so that callers
// never mistake an empty buffer for a failed allocation.
void* allocate(std::size_t bytes) {
  void* p = std::malloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* reallocate(void* ptr, std::size_t bytes) {
  void* p = std::realloc(ptr, bytes == 0 ? 1 : bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void release(void* ptr) {
  std::free(ptr);
}

int print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int written = std::vprintf(format, args);
  va_end(args);
  return written;
}

void flush() {
  std::fflush(stdout);
}

}  // namespace reg::host
