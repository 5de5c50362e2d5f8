%SPINFIT  Provably best rotation aligning two 3-D point sets.
%
%   [QUALITY, R] = SPINFIT(X, Y, TH, LWBND, GAP, ML)
%   [QUALITY, R, INFO] = SPINFIT(X, Y, TH, LWBND, GAP, ML, OPTIONS)
%
%   Finds the rotation R about the origin that maximises the number of points
%   of X that, once rotated, lie within distance TH of some point of Y. The
%   search is a best-first branch-and-bound over all rotations, so the answer
%   is globally optimal (up to GAP), not a local optimum: no initial guess is
%   needed and outliers are simply left unmatched.
%
%   Inputs
%     X      3xN real double matrix: the points that are rotated, one per column.
%     Y      3xM real double matrix: the points they are matched against.
%     TH     inlier distance threshold (scalar). A point x counts when
%            norm(R*x - y) <= TH for some column y of Y. TH must be a
%            positive finite number of at least 1e-7 times the largest norm
%            of a point of X or Y: below that, double precision cannot
%            resolve the search and TH is refused.
%     LWBND  quality the result must beat (scalar, truncated toward zero).
%            Use 0 to search from scratch; a known quality, e.g. from a
%            previous run, lets the search prune harder. When no rotation
%            beats LWBND, QUALITY is LWBND and R is the identity.
%     GAP    stop tolerance (scalar, truncated toward zero): the search stops
%            once no unexplored rotation can beat the best found by more than
%            GAP. GAP = 0 asks for the exact optimum; a larger GAP is faster
%            and guarantees QUALITY >= optimum - GAP.
%     ML     match-list switch: any value other than 0 (NaN included) runs the
%            variant that carries, for every region of rotations, the list of
%            points still able to match there. Same result, often faster on
%            large point sets.
%
%     OPTIONS  optional struct, any subset of the fields
%            timeLimit    seconds after which the search stops with the best
%                         rotation found so far (0 or Inf: no limit, the
%                         default).
%            memoryLimit  bytes the search may hold in its index and state
%                         tables (0, the default: half of what the session can
%                         still get, the tightest of the physical memory, the
%                         address-space limit (ulimit -v) and the memory limit
%                         of its cgroup). Beyond it the search stops with its best;
%                         an index that cannot fit at all is refused before it
%                         is built, with its estimated size in the error.
%            threads      worker threads, 0 (every hardware thread) to 256; the
%                         result does not depend on it. Threads beyond the
%                         hardware's end when the call returns.
%            verbose      true: a progress line every few seconds (elapsed
%                         time, states, best quality, highest open bound).
%
%            refine       'point' (or true), 'plane' or 'none': a trimmed ICP
%                         of the rotation on X and Y from the answer, with
%                         inlier distance TH; INFO then also holds rotation
%                         (the refined 3x3), fitness (fraction of X within TH
%                         of Y), inlierRmse, correspondences, iterations and
%                         warnings. QUALITY and R stay those of the search.
%            voxel        edge of a voxel grid that reduces X and Y (one mean
%                         per voxel) before the search; 0: none, the default.
%                         QUALITY then counts reduced points.
%                         'auto' and 'none' are taken too (auto: TH).
%            maxPoints, maxTargetPoints
%                         at most this many points of X, of Y go to the search,
%                         evenly spaced (0: all, the default).
%            maxIterations
%                         iterations of the refinement at most (default 50).
%            A field may also be spelled as the option's name (max_points).
%            The table of every option: T = spinfit('options').
%
%   Outputs
%     QUALITY  the number of points of X matched by R (a double holding an
%              integer), or LWBND when nothing beats it.
%     R        3x3 rotation matrix: apply it as R*X.
%     INFO     struct: status ('optimal', 'within gap', 'time limit',
%              'memory limit'), quality, upperBound (no rotation matches more
%              points; equal to QUALITY when proven optimal), and the work
%              counters expanded, bounded, seconds and peakBytes.
%
%   A search stopped by a limit returns its best with the warning
%   spinfit:timeLimit or spinfit:memoryLimit, naming the upper bound still
%   open. Ctrl-C interrupts a running search within a fraction of a second
%   and returns to the prompt, as for any other command.
%   An allocation that fails during the search ends it the same way, with
%   status 'memory limit'.
%
%   Errors carry an identifier by class:
%     spinfit:invalidInput  an argument the search cannot use (the message says
%                           which and why)
%     spinfit:memoryLimit   the index alone cannot fit in the memory limit: refused
%                           before it is built, with its estimated size
%     spinfit:threads       the system refused to start a search thread
%     spinfit:outOfMemory   an allocation failed outside the search
%     spinfit:searchFailed  anything else
%
%   Setups under which the certificate means little warn: a TH under which
%   the identity already matches nearly every point (spinfit:thTooLarge),
%   a rotation that leaves the centroids far apart (spinfit:rotationOnlyShift;
%   the sets differ by a translation: centre them, or use posefit).
%
%   Threads
%     The search runs on every hardware thread of the machine; QUALITY, R and
%     every printed line are the same for any number of threads. To use
%     fewer (e.g. on a machine shared with others), set the environment
%     variable REG_NUM_THREADS before the call:
%       setenv('REG_NUM_THREADS', '4');   % 4 threads from the next call on
%       setenv('REG_NUM_THREADS', '');    % back to every hardware thread
%
%   LWBND and GAP beyond the range of a 32-bit integer are saturated; NaN is
%   rejected. Point coordinates must be finite.
%
%   Example
%     X = randn(3, 200);  Rt = expm([0 -0.3 0.2; 0.3 0 -0.1; -0.2 0.1 0]);
%     [q, R] = spinfit(X, Rt*X, 0.05, 0, 0, 0)   % q = 200, R close to Rt
%     [q, R, info] = spinfit(X, randn(3, 200), 0.05, 0, 0, 1, ...
%                            struct('timeLimit', 10, 'verbose', true))
%
%   See also POSEFIT.
