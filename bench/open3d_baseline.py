#!/usr/bin/python3
"""A feature-based baseline on the clouds of bench_pose_scale: Open3D's usual global pipeline
(voxel downsampling, FPFH features, RANSAC on feature matches, then point-to-point ICP on the
full clouds), one key=value line per case in the format of bench_pose_scale.

    bench_pose_scale --write-cases DIR [--case REGEX]
    /usr/bin/python3 bench/open3d_baseline.py DIR [--case REGEX] [--voxel-frac F] [--seed S]
                                              [--repeats N]

The voxel size is a fraction of the target's bounding-box diagonal (default 0.025); the other
radii follow it as in Open3D's tutorial: normals 2 voxels, features 5, RANSAC distance 1.5, ICP
distance 0.4. fitness is computed as bench_pose_scale computes it (share of the full source within
th of the target, closed test), quality as the 6-DOF search counts (source points searched within
th of the target, strict test), so the two programs' figures compare directly.

RANSAC runs on several threads and its result then varies from run to run even with a fixed seed,
so every case runs --repeats times (default 5, seeds S, S+1, ...): the line gives the run a user
of the pipeline would keep (the best fitness of Open3D's own ICP, at its distance 0.4 voxel), the
median time of one run (time_s) and the lowest fitness of the runs (fitness_min).
"""

import argparse
import pathlib
import re
import sys
import time

import numpy as np
import open3d as o3d


def read_case(d):
    meta = dict(line.split("=", 1) for line in (d / "case.txt").read_text().splitlines() if line)
    truth = None
    if meta["truth"] != "none":
        v = np.array([float(x) for x in meta["truth"].split(",")]).reshape(3, 4)
        truth = np.eye(4)
        truth[:3, :] = v
    return {
        "name": meta["case"],
        "th": float(meta["th"]),
        "diag": float(meta["diag"]),
        "outliers": float(meta["outliers"]),
        "truth": truth,
        "source_full": np.loadtxt(d / "source_full.xyz", ndmin=2),
        "source": np.loadtxt(d / "source.xyz", ndmin=2),
        "target": np.loadtxt(d / "target.xyz", ndmin=2),
    }


def cloud(points):
    pc = o3d.geometry.PointCloud()
    pc.points = o3d.utility.Vector3dVector(points)
    return pc


def preprocess(pc, voxel):
    down = pc.voxel_down_sample(voxel)
    down.estimate_normals(o3d.geometry.KDTreeSearchParamHybrid(radius=2 * voxel, max_nn=30))
    fpfh = o3d.pipelines.registration.compute_fpfh_feature(
        down, o3d.geometry.KDTreeSearchParamHybrid(radius=5 * voxel, max_nn=100))
    return down, fpfh


def register(source, target, voxel):
    reg = o3d.pipelines.registration
    src_down, src_fpfh = preprocess(source, voxel)
    tgt_down, tgt_fpfh = preprocess(target, voxel)
    dist = 1.5 * voxel
    ransac = reg.registration_ransac_based_on_feature_matching(
        src_down, tgt_down, src_fpfh, tgt_fpfh, True, dist,
        reg.TransformationEstimationPointToPoint(False), 3, [
            reg.CorrespondenceCheckerBasedOnEdgeLength(0.9),
            reg.CorrespondenceCheckerBasedOnDistance(dist)
        ], reg.RANSACConvergenceCriteria(100000, 0.999))
    icp = reg.registration_icp(source, target, 0.4 * voxel, ransac.transformation,
                               reg.TransformationEstimationPointToPoint())
    return icp.transformation, icp.fitness


def within(points, T, target_pc, th, strict):
    moved = cloud(points @ T[:3, :3].T + T[:3, 3])
    d = np.asarray(moved.compute_point_cloud_distance(target_pc))
    return int((d < th).sum() if strict else (d <= th).sum())


def rotation_error_deg(A, B):
    c = (np.trace(A[:3, :3].T @ B[:3, :3]) - 1) / 2
    return float(np.degrees(np.arccos(np.clip(c, -1, 1))))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("dir", type=pathlib.Path, help="directory written by --write-cases")
    ap.add_argument("--case", default="", help="only the cases whose name matches this regex")
    ap.add_argument("--voxel-frac", type=float, default=0.025)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--repeats", type=int, default=5)
    args = ap.parse_args()
    o3d.utility.set_verbosity_level(o3d.utility.VerbosityLevel.Error)
    index = args.dir / "index.txt"
    if index.exists():
        dirs = [args.dir / name for name in index.read_text().split()]
    else:
        dirs = sorted(p.parent for p in args.dir.glob("*/case.txt"))
    if not dirs:
        sys.exit(f"no cases in {args.dir} (write them with bench_pose_scale --write-cases)")
    for d in dirs:
        c = read_case(d)
        if args.case and not re.search(args.case, c["name"]):
            continue
        target = cloud(c["target"])
        voxel = args.voxel_frac * c["diag"]
        source_full = cloud(c["source_full"])
        runs = []
        for r in range(max(1, args.repeats)):
            if hasattr(o3d.utility, "random"):
                o3d.utility.random.seed(args.seed + r)
            start = time.perf_counter()
            T, own = register(source_full, target, voxel)
            seconds = time.perf_counter() - start
            runs.append((own, within(c["source_full"], T, target, c["th"], False), seconds, T))
        seconds = float(np.median([r[2] for r in runs]))
        T = max(runs, key=lambda r: r[0])[3]
        fitness_min = min(r[1] for r in runs) / len(c["source_full"])
        fields = [f"case={c['name']}", "method=open3d", f"n={len(c['source'])}",
                  f"m={len(c['target'])}", f"outliers={c['outliers']:.0f}",
                  f"time_s={seconds:.3f}", "status=done",
                  f"quality={within(c['source'], T, target, c['th'], True)}"]
        if c["truth"] is not None:
            terr = float(np.linalg.norm(T[:3, 3] - c["truth"][:3, 3]))
            fields += [f"truth_quality={within(c['source'], c['truth'], target, c['th'], True)}",
                       f"rot_err_deg={rotation_error_deg(T, c['truth']):.3f}",
                       f"trans_err={terr:.5g}", f"trans_err_pct={100 * terr / c['diag']:.3f}"]
        else:
            fields += ["truth_quality=na", "rot_err_deg=na", "trans_err=na", "trans_err_pct=na"]
        fitness = within(c["source_full"], T, target, c["th"], False) / len(c["source_full"])
        fields += [f"fitness={fitness:.4f}", f"fitness_min={fitness_min:.4f}",
                   f"repeats={len(runs)}"]
        print(" ".join(fields), flush=True)


if __name__ == "__main__":
    main()
