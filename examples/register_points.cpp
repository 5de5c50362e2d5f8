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

#include "core/types.h"
#include "search/data_indexation.h"
#include "search/imp_posefit.h"
#include "search/imp_spinfit.h"
#include "translation/translation_region.h"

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
  const BorrowedMatrix3X X(xs.data(), xs.size() / 3), Y(ys.data(), ys.size() / 3);
  const double th = std::strtod(argv[4], nullptr);

  if (mode == "rotation") {
    const int lwbnd = static_cast<int>(arg(argc, argv, 5, 0));
    const int gap = static_cast<int>(arg(argc, argv, 6, 0));
    const bool ml = arg(argc, argv, 7, 0) != 0;
    const int buckets = search::bucketHint(static_cast<int>(Y.get().n));
    AxisAngle rotation;
    const int q =
        ml ? search::bnb_rsearch_3dof_mcirc_ml(X.get(), Y.get(), th, gap, lwbnd, buckets, rotation)
           : search::bnb_rsearch_3dof_mcirc(X.get(), Y.get(), th, gap, lwbnd, buckets, rotation);
    double R[9];
    rotationMatrix(rotation, R);
    std::printf("quality %d\n", q);
    for (int r = 0; r < 3; ++r) std::printf("%.17g %.17g %.17g\n", R[r], R[3 + r], R[6 + r]);
    return 0;
  }
  if (mode == "pose") {
    if (argc < 11) return usage();
    search::TranslationSearchSpaceRegion3DOF box{
        {arg(argc, argv, 5, 0), arg(argc, argv, 6, 0), arg(argc, argv, 7, 0)},
        {arg(argc, argv, 8, 0), arg(argc, argv, 9, 0), arg(argc, argv, 10, 0)}};
    const int lwbnd = static_cast<int>(arg(argc, argv, 11, 0));
    const int gap = static_cast<int>(arg(argc, argv, 12, 0));
    const bool ml = arg(argc, argv, 13, 0) != 0;
    const bool local = arg(argc, argv, 14, 0) != 0;
    Transform3 pose = Transform3::identity();
    const int q =
        ml ? search::nestedbnb_search_6dof_mcirc_ml(X.get(), Y.get(), th, gap, lwbnd, box, pose,
                                                    local)
           : search::nestedbnb_search_6dof_mcirc(X.get(), Y.get(), th, gap, lwbnd, box,
                                                 &search::bnb_rsearch_3dof_mcirc, pose, local);
    std::printf("quality %d\n", q);
    for (int r = 0; r < 4; ++r) {
      std::printf("%.17g %.17g %.17g %.17g\n", pose.m[r], pose.m[4 + r], pose.m[8 + r],
                  pose.m[12 + r]);
    }
    return 0;
  }
  return usage();
}
