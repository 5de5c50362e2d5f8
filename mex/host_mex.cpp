// Host services inside a MEX plug-in: the host's allocator and console.
#include <cstdarg>
#include <cstdio>
#include <new>
#include <vector>

#include "mex.h"
#include "reg/core/host.h"

namespace reg::host {

// The host ends the call itself when it cannot allocate; the null test covers hosts that return.
void* allocate(std::size_t bytes) {
  void* p = mxMalloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* reallocate(void* ptr, std::size_t bytes) {
  void* p =
      ptr == nullptr ? mxMalloc(bytes == 0 ? 1 : bytes) : mxRealloc(ptr, bytes == 0 ? 1 : bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void release(void* ptr) {
  if (ptr != nullptr) mxFree(ptr);
}

// The MEX interface has no va_list form of mexPrintf: format here, print the result verbatim.
int print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (length < 0) {
    va_end(again);
    return length;
  }
  std::vector<char> text(static_cast<std::size_t>(length) + 1);
  std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  mexPrintf("%s", text.data());
  return length;
}

// The host's console shows what mexPrintf wrote without further ado.
void flush() {}

}  // namespace reg::host
