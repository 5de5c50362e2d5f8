%POSEFIT  Provably best rigid transform aligning two 3-D point sets.
%
%   [QUALITY, T] = POSEFIT(X, Y, TH, BOX, LWBND, GAP, ML, USELOCAL)
%   [QUALITY, T, INFO] = POSEFIT(X, Y, TH, BOX, LWBND, GAP, ML, USELOCAL, OPTIONS)
%
%   Finds the rigid transform T (rotation and translation) that maximises the
%   number of points of X that, once transformed, lie within distance TH of
%   some point of Y, among all rotations and all translations in BOX. The
%   search is a branch-and-bound over pairs of a cube of rotations and a box
%   of translations, each bounded by one distance test per point of X; it
%   starts from a locally refined lower bound. The answer is globally optimal
%   (up to GAP): no initial guess is needed and outliers are simply left
%   unmatched.
%
%   Inputs
%     X         3xN real double matrix: the points that are moved.
%     Y         3xM real double matrix: the points they are matched against.
%     TH        inlier distance threshold (scalar): a positive finite number
%               of at least 1e-7 times the largest norm of a point of Y or of
%               X moved by a corner of BOX (smaller values cannot be resolved
%               in double precision and are refused).
%     BOX       translation box [lo_x lo_y lo_z hi_x hi_y hi_z] (six finite
%               numbers; more elements are ignored). The transform found maps
%               p to R*(p + c) with c in the box: the translation is applied
%               before the rotation about the origin, so centre X and Y first.
%     LWBND     quality the result must beat (truncated toward zero). When no
%               transform beats it, QUALITY is LWBND and T the identity.
%     GAP       stop tolerance of the outer search (truncated toward zero):
%               QUALITY >= optimum - GAP. GAP = 0 asks for the exact optimum.
%     ML        match-list switch, kept for compatibility: the search gives the
%               same result either way.
%     USELOCAL  any value other than 0 (NaN included) runs a local refinement
%               (alternating rotation and translation searches) after every
%               improvement, which raises the best quality early and so prunes
%               harder.
%
%     OPTIONS   optional struct, any subset of the fields
%               timeLimit    seconds after which the search stops with the
%                            best transform found so far (0 or Inf: no limit,
%                            the default).
%               memoryLimit  bytes the search may hold in its index and
%                            state table (0, the default: half of what the
%                            session can still get, the tightest of the
%                            physical memory, the address-space limit
%                            (ulimit -v) and the memory limit of its cgroup).
%                            The regions waiting take at most a quarter of a
%                            GB, or half of the limit; beyond, the best of
%                            them are resolved depth first, one after the
%                            other (slower, the same answer), so a limit
%                            slows the search rather than stopping it. It
%                            stops with its best (status 'memory limit')
%                            only where even that does not fit.
%               threads      worker threads, 0 (every hardware thread) to
%                            256; the result does not depend on it. Threads
%                            beyond the hardware's end when the call returns.
%               verbose      true: a progress line every few seconds (elapsed
%                            time, states, best quality, highest open bound).
%
%               refine       'point' (or true), 'plane' or 'none': a trimmed
%                            ICP on X and Y from the answer, with inlier
%                            distance TH; INFO then also holds transform
%                            (the refined 4x4), fitness (fraction of X within
%                            TH of Y), inlierRmse, correspondences,
%                            iterations and warnings. QUALITY and the
%                            second output stay those of the search.
%               voxel        edge of a voxel grid that reduces X and Y (one
%                            mean per voxel) before the search; 0: none,
%                            the default. QUALITY then counts reduced points.
%                            'auto' and 'none' are taken too (auto: TH).
%               maxPoints, maxTargetPoints
%                            at most this many points of X, of Y go to the search,
%                            evenly spaced (0: all, the default).
%               maxIterations
%                            iterations of the refinement at most (default 50).
%               A field may also be spelled as the option's name (max_points).
%               The table of every option: T = posefit('options').
%
%   Outputs
%     QUALITY  the number of points of X matched by T (a double holding an
%              integer), or LWBND when nothing beats it.
%     T        4x4 homogeneous transform [R, R*c; 0 0 0 1]: apply it as
%              T * [X; ones(1, N)].
%     INFO     struct: status ('optimal', 'within gap', 'time limit',
%              'memory limit'), quality, upperBound (no transform with its
%              translation in BOX matches more points; equal to QUALITY when
%              proven optimal), and the work counters expanded, bounded,
%              seconds and peakBytes.
%
%   A search stopped by a limit returns its best with the warning
%   posefit:timeLimit or posefit:memoryLimit, naming the upper bound still
%   open. Ctrl-C interrupts a running search within a fraction of a second
%   and returns to the prompt, as for any other command.
%   An allocation that fails during the search ends it the same way, with
%   status 'memory limit'.
%
%   Errors carry an identifier by class:
%     posefit:invalidInput  an argument the search cannot use (the message says
%                           which and why)
%     posefit:memoryLimit   the index alone cannot fit in the memory limit: refused
%                           before it is built, with its estimated size
%     posefit:threads       the system refused to start a search thread
%     posefit:outOfMemory   an allocation failed outside the search
%     posefit:searchFailed  anything else
%
%   Setups under which the certificate means little warn: a TH under which
%   the identity already matches nearly every point (posefit:thTooLarge), an
%   optimum on the boundary of BOX (posefit:boxBoundary; the box may be too
%   small).
%
%   Progress lines ("Updating solution: curbest ...", "iter ...") are written to
%   standard output. LWBND and GAP beyond the range of a 32-bit integer are
%   saturated; NaN is rejected, and so are non-finite points or box bounds.
%
%   Example
%     X = randn(3, 60);  t = [0.3; -0.2; 0.1];
%     [q, T] = posefit(X, X + t, 0.05, [-0.5 -0.5 -0.5 0.5 0.5 0.5], 0, 0, 1, 0)
%
%   See also SPINFIT.
