// Nearest neighbours among the columns of a point matrix, through a k-d tree.
#pragma once

#include <cstddef>

#include <nanoflann.hpp>

#include "reg/core/types.h"

namespace reg::detail {

class NearestIndex {
 public:
  // The points are not copied: they must outlive the index.
  explicit NearestIndex(const Matrix3X& points)
      : adaptor_{points}, tree_(3, adaptor_, nanoflann::KDTreeSingleIndexAdaptorParams(10)) {
    tree_.buildIndex();
  }
  // Index and squared distance of the nearest point to q (ties: nanoflann's order, which depends
  // on the tree only, not on the caller).
  void nearest(const double q[3], std::size_t& index, double& distanceSquared) const {
    tree_.knnSearch(q, 1, &index, &distanceSquared);
  }
  // The k nearest points to q, nearest first; returns how many there are (at most k).
  std::size_t neighbours(const double q[3], std::size_t k, std::size_t* index,
                         double* distanceSquared) const {
    return tree_.knnSearch(q, k, index, distanceSquared);
  }

 private:
  struct Adaptor {
    Matrix3X points;
    std::size_t kdtree_get_point_count() const { return points.n; }
    double kdtree_get_pt(std::size_t i, std::size_t d) const { return points.col(i)[d]; }
    template <class Box>
    bool kdtree_get_bbox(Box&) const {
      return false;
    }
  };
  using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, Adaptor>,
                                                   Adaptor, 3, std::size_t>;

  Adaptor adaptor_;
  Tree tree_;
};

}  // namespace reg::detail
