% Octave tests of the spinfit plug-in: its checks and messages in order, its outputs, and that no
% bad input crashes the host or leaves it unusable.
rand('seed', 3); randn('seed', 3);

X = randn(3, 30);
Rt = random_rotation(2.2);
Y = Rt * X;
th = 0.05;

%% The five checks, in order
msg_out = 'spinfit: Invalid number of output variables. Expected 2 LHS vars.';
msg_in = 'spinfit: Invalid number of parameters. Expected 6 parameters.';
msg_rows = 'spinfit: Invalid input. Expected 3xn matrices; X is 2x30.';
msg_rows_y = 'spinfit: Invalid input. Expected 3xn matrices; Y is 2x30.';
msg_nx3 = 'spinfit: Invalid input. Expected 3xn matrices; X is 30x3: pass its transpose (one point per column).';
msg_type = 'spinfit: Input argument must be of type double.';
expect_error(1, @() spinfit(X, Y, th, 0, 0, 0), msg_out);
expect_error(0, @() spinfit(X, Y, th, 0, 0, 0), msg_out);
expect_error(1, @() spinfit(1), msg_out);                    % outputs are checked first
expect_error(2, @() spinfit(X, Y, th, 0, 0), msg_in);
expect_error(2, @() spinfit(X, Y, th, 0, 0, 0, 0), msg_in);
expect_error(2, @() spinfit(single(X(1:2, :)), Y, th, 0, 0, 0), msg_rows);  % rows before class
expect_error(2, @() spinfit(X, Y(1:2, :), th, 0, 0, 0), msg_rows_y);
expect_error(2, @() spinfit(X', Y, th, 0, 0, 0), msg_nx3);
expect_error(2, @() spinfit(single(X), Y, th, 0, 0, 0), msg_type);
expect_error(2, @() spinfit(X, single(Y), th, 0, 0, 0), msg_type);

%% A planted rotation, plain and with match lists (NaN selects the lists)
for ml = [0 1 NaN]
  [q, R] = spinfit(X, Y, th, 0, 0, ml);
  assert(q == 30, 'planted rotation: quality %d', q);
  assert(norm(R' * R - eye(3)) < 1e-12 && abs(det(R) - 1) < 1e-12);
  assert(acos(min(1, (trace(R' * Rt) - 1) / 2)) < 0.05, 'planted rotation missed');
  assert(count_matches(R * X, Y, th) == q);
end

%% Unloading the plug-in ends its threads (the exit hook); the next call loads it afresh
[q1, R1] = spinfit(X, Y, th, 0, 0, 1, struct('threads', 4));
clear spinfit
[q2, R2] = spinfit(X, Y, th, 0, 0, 1, struct('threads', 4));
assert(q1 == 30 && q2 == q1 && isequal(R1, R2), 'a call after unloading differs');

%% lwbnd and gap are truncated toward zero
Xo = [X(:, 1:5), 10 + rand(3, 5)];      % 5 points can match, 5 cannot
[q, R] = spinfit(Xo, Y(:, 1:5), th, 4.9, 0, 0);   % lwbnd 4: the optimum 5 beats it
assert(q == 5 && norm(R - eye(3)) > 0.1, 'lwbnd 4.9 must be used as 4');
[q, R] = spinfit(Xo, Y(:, 1:5), th, 5, 0, 0);     % nothing beats 5: identity
assert(q == 5 && isequal(R, eye(3)));
[q, R] = spinfit(Xo, Y(:, 1:5), th, -0.5, -0.2, 0);  % lwbnd 0, gap 0
assert(q == 5 && count_matches(R * Xo, Y(:, 1:5), th) == 5);

%% Nothing beats lwbnd: lwbnd and the identity
[q, R] = spinfit(X, Y, th, 30, 0, 0);
assert(q == 30 && isequal(R, eye(3)));
[q, R] = spinfit(X, Y, th, 1000, 0, 1);
assert(q == 1000 && isequal(R, eye(3)));
[q, R] = spinfit(zeros(3, 0), Y, th, 0, 0, 0);
assert(q == 0 && isequal(R, eye(3)));

%% The same quality as the standalone C++ driver on the same data
tool = getenv('REG_REGISTER_POINTS');
if ~isempty(tool)
  B = load(getenv('REG_BUNNY'));
  B = B(1:9:end, :)' - mean(B, 1)';
  Yb = random_rotation(1.3) * B + 0.002 * randn(size(B));
  out = rand(1, size(B, 2)) < 0.3;
  Yb(:, out) = 3 * randn(3, nnz(out));
  thb = 0.05;
  fx = [tempname() '.txt'];
  fy = [tempname() '.txt'];
  dlmwrite(fx, B', 'delimiter', ' ', 'precision', 17);
  dlmwrite(fy, Yb', 'delimiter', ' ', 'precision', 17);
  [status, text] = system(sprintf('"%s" rotation %s %s %.17g', tool, fx, fy, thb));
  delete(fx); delete(fy);
  assert(status == 0, text);
  cpp = sscanf(text, 'quality %d');
  [q, R] = spinfit(B, Yb, thb, 0, 0, 0);
  assert(q == cpp, 'plug-in %d, C++ driver %d', q, cpp);
  assert(count_matches(R * B, Yb, thb) == q);
end

%% Bad input: every call returns or raises a clear error, and the host stays usable
good = {X, Y, th, 0, 0, 0};
bad_values = {single(1), int32(2), true, 'a', {1}, struct('a', 1), sparse(1), 1 + 2i, [], ...
              zeros(1, 0), NaN, Inf, -Inf, [1 2 3], 1e20, -1e20};
outcomes = {};
for k = 1:6
  for v = 1:numel(bad_values)
    args = good;
    args{k} = bad_values{v};
    outcomes{end + 1} = check_call_outcome('spinfit', @() spinfit(args{:}), 3); %#ok<SAGROW>
  end
end
point_cases = {sparse(X), complex(X, 1), [X, [NaN; 0; 0]], [X, [Inf; 0; 0]], zeros(3, 0), ...
               int32(X), logical(X), {X}, reshape(X, 3, 10, 3)};
for k = 1:2
  for v = 1:numel(point_cases)
    args = good;
    args{k} = point_cases{v};
    outcomes{end + 1} = check_call_outcome('spinfit', @() spinfit(args{:}), 3); %#ok<SAGROW>
  end
end
assert(any(strcmp(outcomes, 'ok')) && any(~strcmp(outcomes, 'ok')));
[q, R] = spinfit(X, Y, th, 0, 0, 0);
assert(q == 30 && count_matches(R * X, Y, th) == 30, 'host unusable after bad input');

%% th: a positive finite number the search can resolve against the extent of the points
msg_th = 'spinfit: Invalid input. th must be a positive finite number.';
for bad_th = [0, -0.1, NaN, Inf, -Inf]
  expect_error(2, @() spinfit(X, Y, bad_th, 0, 0, 1), msg_th);
end
try
  [q, R] = spinfit(X, Y, 1e-12, 0, 0, 1);
  error('th = 1e-12 accepted');
catch err
  assert(~isempty(strfind(err.message, 'below the resolution of the search')), err.message);
end
[q, R] = spinfit(1e-3 * X, 1e-3 * Y, 1e-8, 0, 0, 1);   % tiny data: a tiny th is resolvable
assert(q == 30, 'scaled planted rotation: quality %d', q);

%% The options struct and the third output
[q, R, info] = spinfit(X, Y, th, 0, 0, 1);
assert(q == 30 && strcmp(info.status, 'optimal') && info.upperBound == 30 && info.quality == 30);
assert(info.expanded > 0 && info.bounded >= info.expanded && info.seconds >= 0);
[q, R, info] = spinfit(X, Y, th, 0, 0, 0, struct('timeLimit', 60, 'memoryLimit', 1e9, ...
                                                 'threads', 1, 'verbose', false));
assert(q == 30 && strcmp(info.status, 'optimal'));
[q, R] = spinfit(X, Y, th, 0, 0, 0, struct());                 % an empty struct: the defaults
assert(q == 30);
expect_error(2, @() spinfit(X, Y, th, 0, 0, 0, struct(), 1), msg_in);  % the struct comes last
expect_error(4, @() spinfit(X, Y, th, 0, 0, 0), msg_out);
bad_options = {struct('timelimit', 1), 'spinfit: Invalid input. Unknown option ''timelimit''; the options are voxel, maxPoints, maxTargetPoints, refine, maxIterations, threads, timeLimit, memoryLimit and verbose.';
               struct('timeLimit', -1), 'spinfit: Invalid input. Option timeLimit must be a non-negative number of seconds (0 or Inf: none).';
               struct('timeLimit', 'a'), 'spinfit: Invalid input. Option timeLimit must be a real scalar.';
               struct('memoryLimit', NaN), 'spinfit: Invalid input. Option memoryLimit must be a non-negative number of bytes (0: the default).';
               struct('threads', 1.5), 'spinfit: Invalid input. Option threads must be an integer in [0, 256].';
               struct('threads', 257), 'spinfit: Invalid input. Option threads must be an integer in [0, 256].';
               struct('threads', 4096), 'spinfit: Invalid input. Option threads must be an integer in [0, 256].';
               struct('verbose', [1 1]), 'spinfit: Invalid input. Option verbose must be a real scalar.';
               struct('verbose', {1, 0}), 'spinfit: Invalid input. The options must be a 1x1 struct.'};
for k = 1:size(bad_options, 1)
  expect_error(2, @() spinfit(X, Y, th, 0, 0, 0, bad_options{k, 1}), bad_options{k, 2});
end

%% Budgets: a search that would take minutes stops with its best, the bound and a warning
randn('seed', 11);
Xh = randn(3, 400);
Yh = randn(3, 400);
budgets = {'timeLimit', 1, 'time limit', 'spinfit:timeLimit';
           'memoryLimit', 8e6, 'memory limit', 'spinfit:memoryLimit'};
for ml = [0 1]
  for k = 1:size(budgets, 1)
    lastwarn('');
    [q, R, info] = spinfit(Xh, Yh, 0.1, 0, 0, ml, struct(budgets{k, 1}, budgets{k, 2}));
    [text, id] = lastwarn();
    assert(strcmp(info.status, budgets{k, 3}), 'status %s', info.status);
    assert(strcmp(id, budgets{k, 4}), 'warning id "%s"', id);
    assert(~isempty(strfind(text, budgets{k, 3})) && ...
           ~isempty(strfind(text, sprintf('upper bound %d', info.upperBound))), text);
    assert(info.upperBound > q && q == count_matches(R * Xh, Yh, 0.1));
    if k == 1
      assert(info.seconds >= 0.9 && info.seconds < 1.1, 'stopped after %g s', info.seconds);
    else
      assert(info.peakBytes > 8e6 && info.peakBytes < 8.8e6, 'peak %g bytes', info.peakBytes);
    end
  end
end
% verbose: progress lines through the host's output
text = evalc('[q, R] = spinfit(Xh, Yh, 0.1, 0, 0, 1, struct(''timeLimit'', 2.5, ''verbose'', 1));');
assert(~isempty(regexp(text, 'progress: [0-9.]+ s, [0-9]+ states, best [0-9]+, open bound', 'once')), text);
% An index that cannot fit is refused up front, with its estimate
try
  [q, R] = spinfit(Xh, Yh, 0.5, 0, 0, 1, struct('memoryLimit', 1e6));
  error('index beyond the memory limit accepted');
catch err
  assert(strncmp(err.message, 'spinfit: The rotation index would need about ', 45), err.message);
end

%% help
text = evalc('help spinfit');
assert(~isempty(strfind(text, 'LWBND')) && ~isempty(strfind(text, 'Example')));
assert(~isempty(strfind(text, 'timeLimit')) && ~isempty(strfind(text, 'upperBound')));

disp('test_spinfit: all passed');
