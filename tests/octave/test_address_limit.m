% Run under ulimit -v 3000000 (see tests/CMakeLists.txt): a 6-DOF search of 400 random points
% (which ran until an allocation failed and raised "Out of memory.") ends with its best transform,
% an open bound and the warning: at its time limit, its memory bounded, or at the memory limit
% when an allocation fails; the session stays usable.
rand('seed', 3);
ballast = ones(1, 5e7);  % 400 MB the session holds: less room, an earlier stop
X = 2 * rand(3, 400) - 1;
Y = 2 * rand(3, 400) - 1;
lastwarn('');
[q, T, info] = posefit(X, Y, 0.2, [-1 -1 -1 1 1 1], 0, 0, 1, 0, ...
                       struct('threads', 4, 'timeLimit', 10));
[text, id] = lastwarn();
assert(any(strcmp(info.status, {'memory limit', 'time limit'})), 'status %s', info.status);
assert(any(strcmp(id, {'posefit:memoryLimit', 'posefit:timeLimit'})), 'warning id "%s"', id);
assert(info.upperBound > q, 'quality %d, bound %d', q, info.upperBound);
% The best so far: a transform that matches q points, or the identity when nothing was found yet.
if q > 0
  assert(q == count_matches(T(1:3, 1:3) * X + T(1:3, 4), Y, 0.2, true), 'quality %d does not recount', q);
else
  assert(isequal(T, eye(4)));
end
clear ballast;
[q2, R] = spinfit(X(:, 1:50), X(:, 1:50), 0.05, 0, 0, 1);
assert(q2 == 50);
disp('test_address_limit: all passed');
