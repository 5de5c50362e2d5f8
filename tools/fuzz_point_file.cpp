// Feeds arbitrary bytes to every point-file parser: each must either return finite points or throw
// FileError, never read out of bounds, overflow, hang or allocate without bound.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "io/point_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly `size` bytes, so that the sanitizer sees a read one past the input.
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  using Parser = reg::io::PointCloud (*)(std::string_view);
  for (Parser parse : {&reg::io::parsePly, &reg::io::parsePcd, &reg::io::parseText}) {
    try {
      const reg::io::PointCloud cloud = parse(bytes);
      for (double v : cloud.xyz) {
        if (!std::isfinite(v)) std::abort();  // the readers promise finite coordinates
      }
    } catch (const reg::io::FileError&) {
    }
  }
  return 0;
}
