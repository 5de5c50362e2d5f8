/*
 * Reads the bunny's coordinates from a text file in the data directory and shifts them so that
 * their mean is the origin.
 */
#include "tests/support/point_sets.h"

#include <fstream>
#include <stdexcept>

namespace reg::fixture {

Points loadBunny() {
  std::ifstream in(std::string(REG_DATA_DIR) + "/bunny.txt");
  if (!in) throw std::runtime_error("cannot read bunny.txt");
  std::vector<double> c;
  // A triple counts only if all three reads succeed, so an incomplete last one is dropped.
  for (double x, y, z; in >> x >> y >> z;) c.insert(c.end(), {x, y, z});
  const std::size_t n = c.size() / 3;
  double mean[3] = {0, 0, 0};
  for (std::size_t i = 0; i < n; ++i) {
    for (int k = 0; k < 3; ++k) mean[k] += c[3 * i + k] / n;
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (int k = 0; k < 3; ++k) c[3 * i + k] -= mean[k];
  }
  return Points(std::move(c));
}

}  // namespace reg::fixture
