// The two services the library takes from its host: memory and text output.
//
// Inside a MEX plug-in these are the host's own allocator and print function (the plug-in links
// mex/host_mex.cpp); everywhere else a small standalone layer with the same effects is linked
// (reg/core/host_standalone.cpp). The library itself is compiled once and never includes a host
// header, so the same object code runs in Octave, in MATLAB and in the tests.
#pragma once

#include <cstddef>

namespace reg::host {

// A buffer of `bytes` bytes; never returns null. When the host cannot allocate, the call ends with
// the host's allocation error (std::bad_alloc outside a host).
void* allocate(std::size_t bytes);

// Resizes a buffer from allocate(), keeping its contents; `ptr` may be null.
void* reallocate(void* ptr, std::size_t bytes);

// Releases a buffer from allocate() or reallocate(); null is ignored.
void release(void* ptr);

// printf-style text to the host's console.
int print(const char* format, ...);

// Makes what print() wrote visible now (a no-op where the host shows it at once).
void flush();

// Typed convenience for arrays of plain values.
template <class T>
T* allocateArray(std::size_t count) {
  return static_cast<T*>(allocate(count * sizeof(T)));
}

// Owns one host buffer for a scope, so that every exit path, exceptions included, releases it.
template <class T>
class HostArray {
 public:
  explicit HostArray(std::size_t count) : data_(allocateArray<T>(count)) {}
  ~HostArray() { release(data_); }
  HostArray(const HostArray&) = delete;
  HostArray& operator=(const HostArray&) = delete;

  T* get() const { return data_; }
  T& operator[](std::size_t i) const { return data_[i]; }

 private:
  T* data_;
};

}  // namespace reg::host
