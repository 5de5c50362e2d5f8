// Circle index and norm tree micro-benchmarks.
//
//   bench_rtree [--benchmark_format=csv]
//
// matchPoint / matchPatch on trees of 10 to 10000 caps against a linear scan of the same caps
// (plain angle tests through dot products), and building plus querying the norm tree on a million
// ascending keys, as the rotation bound's sweep does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "reg/geometry/binarytree.h"
#include "reg/geometry/reg_rtree.h"

namespace {

using reg::kPi;
using reg::Vector3;

Vector3 randomUnit(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(0, 1);
  const double z = 2 * u(rng) - 1, phi = 2 * kPi * u(rng), s = std::sqrt(1 - z * z);
  return {s * std::cos(phi), s * std::sin(phi), z};
}

// n caps of random centres, radii sized so that about half of the sphere stays uncovered; query
// directions and query radii from 1e-3 to 0.3, as the rotation search asks.
struct Workload {
  std::vector<Vector3> centres;
  std::vector<double> radii, cosR, sinR;
  std::vector<Vector3> queries;
  std::vector<double> queryRadii;
  std::unique_ptr<reg::RTree> tree;

  explicit Workload(int n) : tree(new reg::RTree) {
    std::mt19937_64 rng(static_cast<unsigned>(n));
    std::uniform_real_distribution<double> u(0, 1);
    const double scale = std::min(kPi, 2.5 / std::sqrt(static_cast<double>(n)));
    for (int i = 0; i < n; ++i) {
      centres.push_back(randomUnit(rng));
      radii.push_back(scale * u(rng));
      cosR.push_back(std::cos(radii.back()));
      sinR.push_back(std::sin(radii.back()));
    }
    // Line-case caps are rare in practice and print a line each; there are none here.
    for (int i = 0; i < n; ++i) tree->addPatch(centres[i], radii[i]);
    for (int q = 0; q < 4096; ++q) {
      queries.push_back(randomUnit(rng));
      queryRadii.push_back(std::exp(std::log(1e-3) + u(rng) * std::log(300.0)));
    }
  }

  bool scanPoint(const Vector3& v) const {
    for (std::size_t i = 0; i < centres.size(); ++i) {
      const Vector3& c = centres[i];
      if (v.x * c.x + v.y * c.y + v.z * c.z >= cosR[i]) return true;
    }
    return false;
  }

  // angle(v, c) <= ρ + d, as v·c >= cos(ρ + d) while ρ + d < π.
  bool scanPatch(const Vector3& v, double d) const {
    const double cd = std::cos(d), sd = std::sin(d);
    for (std::size_t i = 0; i < centres.size(); ++i) {
      const Vector3& c = centres[i];
      if (radii[i] + d >= kPi) return true;
      if (v.x * c.x + v.y * c.y + v.z * c.z >= cosR[i] * cd - sinR[i] * sd) return true;
    }
    return false;
  }
};

const Workload& workload(int n) {
  static std::vector<std::unique_ptr<Workload>> cache;
  for (const auto& w : cache) {
    if (static_cast<int>(w->centres.size()) == n) return *w;
  }
  cache.emplace_back(new Workload(n));
  return *cache.back();
}

void BM_MatchPoint(benchmark::State& state) {
  const Workload& w = workload(static_cast<int>(state.range(0)));
  std::size_t q = 0, hits = 0;
  for (auto _ : state) {
    hits += w.tree->matchPoint(w.queries[q]);
    q = (q + 1) & 4095;
  }
  benchmark::DoNotOptimize(hits);
  state.counters["height"] = w.tree->height;
}

void BM_MatchPointLinearScan(benchmark::State& state) {
  const Workload& w = workload(static_cast<int>(state.range(0)));
  std::size_t q = 0, hits = 0;
  for (auto _ : state) {
    hits += w.scanPoint(w.queries[q]);
    q = (q + 1) & 4095;
  }
  benchmark::DoNotOptimize(hits);
}

void BM_MatchPatch(benchmark::State& state) {
  const Workload& w = workload(static_cast<int>(state.range(0)));
  std::size_t q = 0, hits = 0;
  for (auto _ : state) {
    hits += w.tree->matchPatch(w.queries[q], w.queryRadii[q]);
    q = (q + 1) & 4095;
  }
  benchmark::DoNotOptimize(hits);
}

void BM_MatchPatchLinearScan(benchmark::State& state) {
  const Workload& w = workload(static_cast<int>(state.range(0)));
  std::size_t q = 0, hits = 0;
  for (auto _ : state) {
    hits += w.scanPatch(w.queries[q], w.queryRadii[q]);
    q = (q + 1) & 4095;
  }
  benchmark::DoNotOptimize(hits);
}

BENCHMARK(BM_MatchPoint)->RangeMultiplier(10)->Range(10, 10000);
BENCHMARK(BM_MatchPointLinearScan)->RangeMultiplier(10)->Range(10, 10000);
BENCHMARK(BM_MatchPatch)->RangeMultiplier(10)->Range(10, 10000);
BENCHMARK(BM_MatchPatchLinearScan)->RangeMultiplier(10)->Range(10, 10000);

// The sweep's use of the norm tree: n ascending norms inserted with their ranks, then one window
// query (queryLower, queryUpper) per key; the tree is released at the end.
void BM_NormTreeAscending(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  long long sum = 0;
  for (auto _ : state) {
    reg::binarytree::treeNode* root = nullptr;
    for (int k = 0; k < n; ++k) {
      root = reg::binarytree::Insert(root, reg::binarytree::payload{0.001 * k, k}, nullptr);
    }
    for (int k = 0; k < n; ++k) {
      sum += reg::binarytree::queryLower(root, 0.001 * k - 0.05, nullptr);
      sum += reg::binarytree::queryUpper(root, 0.001 * k + 0.05, nullptr);
    }
    reg::binarytree::free_Binarytree(root);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_NormTreeAscending)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
