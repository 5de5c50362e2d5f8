// Links the installed package, its headers included by their reg/ prefix: four points turned a
// quarter turn about z, found again by the rotation search. Exits 0 when every point is matched
// and the search proved it optimal.
#include <cstdio>

#include <reg/registration/registration.h>

int main() {
  // Columns (x, y, z); Y is X turned by +90 degrees about z: (x, y, z) -> (-y, x, z).
  const double x[] = {1, 0, 0, 0, 2, 0, 0, 0, 1, 1, 1, 0.5};
  const double y[] = {0, 1, 0, -2, 0, 0, 0, 0, 1, -1, 1, 0.5};
  reg::Options options;
  options.th = 0.05;
  options.output = &reg::quietOutput();
  const reg::RotationResult r = reg::fitRotation({x, 4}, {y, 4}, options);
  std::printf("quality %d, upper bound %d, %s\n", r.quality, r.upperBound, reg::toString(r.status));
  return r.quality == 4 && r.status == reg::Status::Optimal ? 0 : 1;
}
