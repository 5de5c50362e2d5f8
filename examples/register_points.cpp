// Command-line registration of two point files (one point "x y z" per line), without any host:
//
//   register_points rotation X.txt Y.txt th [lwbnd gap ml]
//   register_points pose X.txt Y.txt th lo.x lo.y lo.z hi.x hi.y hi.z [lwbnd gap ml local]
//
// Prints "quality <q>" and the rotation (3x3) or the transform (4x4), one row per line.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "reg/core/types.h"
#include "reg/registration/registration.h"

namespace {

std::vector<double> readPoints(const char* path) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "cannot read " << path << "\n";
    std::exit(2);
  }
  std::vector<double> c;
  for (double v; in >> v;) c.push_back(v);
  if (c.size() % 3 != 0) {
    std::cerr << path << ": expected three coordinates per point\n";
    std::exit(2);
  }
  return c;
}

double arg(int argc, char** argv, int i, double fallback) {
  return i < argc ? std::strtod(argv[i], nullptr) : fallback;
}

int usage() {
  std::cerr << "usage: register_points rotation X.txt Y.txt th [lwbnd gap ml]\n"
               "       register_points pose X.txt Y.txt th lo.x lo.y lo.z hi.x hi.y hi.z "
               "[lwbnd gap ml local]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace reg;
  if (argc < 5) return usage();
  const std::string mode = argv[1];
  std::vector<double> xs = readPoints(argv[2]), ys = readPoints(argv[3]);
  const Matrix3X X(xs.data(), xs.size() / 3), Y(ys.data(), ys.size() / 3);
  Options options;
  options.th = std::strtod(argv[4], nullptr);

  try {
    if (mode == "rotation") {
      options.lwbnd = static_cast<int>(arg(argc, argv, 5, 0));
      options.gap = static_cast<int>(arg(argc, argv, 6, 0));
      options.matchLists = arg(argc, argv, 7, 0) != 0;
      const RotationResult r = fitRotation(X, Y, options);
      std::printf("quality %d\n", r.quality);
      for (int i = 0; i < 3; ++i) {
        std::printf("%.17g %.17g %.17g\n", r.rotation[i], r.rotation[3 + i], r.rotation[6 + i]);
      }
      return 0;
    }
    if (mode == "pose") {
      if (argc < 11) return usage();
      const TranslationBox box{
          {arg(argc, argv, 5, 0), arg(argc, argv, 6, 0), arg(argc, argv, 7, 0)},
          {arg(argc, argv, 8, 0), arg(argc, argv, 9, 0), arg(argc, argv, 10, 0)}};
      options.lwbnd = static_cast<int>(arg(argc, argv, 11, 0));
      options.gap = static_cast<int>(arg(argc, argv, 12, 0));
      options.matchLists = arg(argc, argv, 13, 0) != 0;
      options.localRefinement = arg(argc, argv, 14, 0) != 0;
      const PoseResult r = fitPose(X, Y, box, options);
      std::printf("quality %d\n", r.quality);
      const double* m = r.transform.m;
      for (int i = 0; i < 4; ++i) {
        std::printf("%.17g %.17g %.17g %.17g\n", m[i], m[4 + i], m[8 + i], m[12 + i]);
      }
      return 0;
    }
  } catch (const InvalidArgument& e) {
    std::cerr << "register_points: " << e.what() << "\n";
    return 2;
  }
  return usage();
}
