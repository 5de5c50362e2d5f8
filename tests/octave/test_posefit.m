% Octave tests of the posefit plug-in: its checks and messages in order, its outputs, the box input,
% and that no bad input crashes the host, leaves it unusable or makes the search run forever.
rand('seed', 5); randn('seed', 5);

X = randn(3, 20) / 2;
Rt = random_rotation(1.1);
c = [0.12; -0.2; 0.05];
Y = Rt * (X + c);
th = 0.05;
box = [-0.3 -0.3 -0.3 0.3 0.3 0.3];

%% The five checks, in order
msg_out = 'posefit: Invalid number of output variables. Expected 2 LHS vars.';
msg_in = 'posefit: Invalid number of parameters. Expected 8 parameters.';
msg_rows = 'posefit: Invalid input. Expected 3xn matrices; X is 2x20.';
msg_nx3 = 'posefit: Invalid input. Expected 3xn matrices; Y is 20x3: pass its transpose (one point per column).';
msg_type = 'posefit: Input argument must be of type double.';
expect_error(1, @() posefit(X, Y, th, box, 0, 0, 0, 0), msg_out);
expect_error(1, @() posefit(), msg_out);
expect_error(2, @() posefit(X, Y, th, box, 0, 0, 0), msg_in);
expect_error(2, @() posefit(X, Y, th, box, 0, 0, 0, 0, 0), msg_in);
expect_error(2, @() posefit(single(X(1:2, :)), Y, th, box, 0, 0, 0, 0), msg_rows);
expect_error(2, @() posefit(X, Y', th, box, 0, 0, 0, 0), msg_nx3);
expect_error(2, @() posefit(X, single(Y), th, box, 0, 0, 0, 0), msg_type);

%% The box: six finite numbers of any numeric class, each lower bound at most its upper
msg_box = 'posefit: Invalid input. Expected a numeric translation box of 6 elements.';
expect_error(2, @() posefit(X, Y, th, box(1:5), 0, 0, 0, 0), msg_box);
expect_error(2, @() posefit(X, Y, th, [], 0, 0, 0, 0), msg_box);
expect_error(2, @() posefit(X, Y, th, {box}, 0, 0, 0, 0), msg_box);
msg_finite = 'posefit: Invalid input. The translation box must be finite.';
expect_error(2, @() posefit(X, Y, th, [0 0 0 Inf 1 1], 0, 0, 0, 0), msg_finite);
expect_error(2, @() posefit(X, Y, th, [NaN 0 0 1 1 1], 0, 0, 0, 0), msg_finite);
[q, T] = posefit(X, Y, th, single(box), 0, 0, 1, 0);
assert(q == 20, 'single box: quality %d', q);
[q, T] = posefit(X, Y, th, [box, 99], 0, 0, 1, 0);      % elements past six are ignored
assert(q == 20);
[q, T] = posefit(X, Y, th, [c; c]', 0, 0, 0, 0);        % a zero-size box at c: [R, R*c]
assert(q == 20 && norm(T(1:3, 4) - T(1:3, 1:3) * c) < 1e-12);
% An inverted interval on any axis holds no offset: refused (it was searched and reported optimal
% with an offset outside the box, after an empty "warning! ").
inverted = {[0.3 0.3 0.3 -0.3 -0.3 -0.3], 'x', 0.3, -0.3;
            [-0.3 0.3 -0.3 0.3 -0.3 0.3], 'y', 0.3, -0.3;
            [0 0 1e-9 0 0 0], 'z', 1e-9, 0};
for k = 1:size(inverted, 1)
  for ml = [0 1]
    try
      [q, T] = posefit(X, Y, th, inverted{k, 1}, 0, 0, ml, 0);
      error('inverted box in %s accepted', inverted{k, 2});
    catch err
      expected = sprintf(['posefit: Invalid input. The translation box is [lo.x lo.y lo.z hi.x ' ...
                          'hi.y hi.z]: its lower bound in %s (%g) is above its upper bound (%g).'], ...
                         inverted{k, 2}, inverted{k, 3}, inverted{k, 4});
      assert(strcmp(err.message, expected), err.message);
      assert(strcmp(err.identifier, 'posefit:invalidInput'), err.identifier);
    end
  end
end

%% A planted rigid motion, every variant (NaN switches select the lists and the refinement)
for sw = [0 0; 1 0; 0 1; 1 1; NaN NaN]'
  [q, T] = posefit(X, Y, th, box, 0, 0, sw(1), sw(2));
  assert(q == 20, 'planted motion: quality %d', q);
  assert(count_matches(T(1:3, 1:3) * X + T(1:3, 4), Y, th) == q);
  assert(isequal(T(4, :), [0 0 0 1]));
  assert(norm(T(1:3, 4) - Rt * c) < 0.06, 'translation missed');
end

%% lwbnd and gap are truncated toward zero
Xo = [X(:, 1:4), 10 + rand(3, 4)];      % 4 points can match, 4 cannot
Yo = Y(:, 1:4);
[q, T] = posefit(Xo, Yo, th, box, 3.7, 0, 0, 0);      % lwbnd 3: the optimum 4 beats it
assert(q == 4 && norm(T - eye(4)) > 0.05, 'lwbnd 3.7 must be used as 3');
[q, T] = posefit(Xo, Yo, th, box, 4, 0, 1, 1);        % nothing beats 4: the identity
assert(q == 4 && isequal(T, eye(4)));
[q, T] = posefit(Xo, Yo, th, box, -0.5, -0.2, 0, 0);  % lwbnd 0, gap 0
assert(q == 4 && count_matches(T(1:3, 1:3) * Xo + T(1:3, 4), Yo, th) == 4);
[q, T] = posefit(X, Y, th, box, 1e6, 0, 0, 0);
assert(q == 1e6 && isequal(T, eye(4)));

%% The same quality as the standalone C++ driver on the same data
tool = getenv('REG_REGISTER_POINTS');
if ~isempty(tool)
  Yb = Y + 0.005 * randn(size(Y));
  Yb(:, 1:5) = randn(3, 5);
  fx = [tempname() '.txt'];
  fy = [tempname() '.txt'];
  dlmwrite(fx, X', 'delimiter', ' ', 'precision', 17);
  dlmwrite(fy, Yb', 'delimiter', ' ', 'precision', 17);
  [status, text] = system(sprintf('"%s" pose %s %s %.17g %s 0 0 1 0', tool, fx, fy, th, ...
                                  sprintf('%.17g ', box)));
  delete(fx); delete(fy);
  assert(status == 0, text);
  cpp = sscanf(text(strfind(text, 'quality'):end), 'quality %d');
  [q, T] = posefit(X, Yb, th, box, 0, 0, 1, 0);
  assert(q == cpp, 'plug-in %d, C++ driver %d', q, cpp);
end

%% Bad input: every call returns or raises a clear error, and the host stays usable
good = {X(:, 1:8), Y(:, 1:8), th, box, 0, 0, 1, 0};
bad_values = {single(1), int32(2), true, 'a', {1}, struct('a', 1), sparse(1), 1 + 2i, [], ...
              zeros(1, 0), NaN, Inf, -Inf, [1 2 3], 1e20, -1e20};
outcomes = {};
for k = [3 5 6 7 8]
  for v = 1:numel(bad_values)
    args = good;
    args{k} = bad_values{v};
    outcomes{end + 1} = check_call_outcome('posefit', @() posefit(args{:}), 4); %#ok<SAGROW>
  end
end
box_cases = {single(box), int8([-1 -1 -1 1 1 1]), logical([0 0 0 1 1 1]), sparse(box), ...
             complex(box, 1), 'abcdef', [NaN box], -Inf(1, 6), reshape(box, 2, 3)};
for v = 1:numel(box_cases)
  args = good;
  args{4} = box_cases{v};
  outcomes{end + 1} = check_call_outcome('posefit', @() posefit(args{:}), 4); %#ok<SAGROW>
end
point_cases = {sparse(X), complex(X, 1), [X, [NaN; 0; 0]], [X, [0; -Inf; 0]], zeros(3, 0), ...
               int32(X), logical(X), {X}};
for k = 1:2
  for v = 1:numel(point_cases)
    args = good;
    args{k} = point_cases{v};
    outcomes{end + 1} = check_call_outcome('posefit', @() posefit(args{:}), 4); %#ok<SAGROW>
  end
end
assert(any(strcmp(outcomes, 'ok')) && any(~strcmp(outcomes, 'ok')));
[q, T] = posefit(X, Y, th, box, 0, 0, 1, 0);
assert(q == 20, 'host unusable after bad input');

%% progress lines reach the host's own output (evalc sees only what the host prints)
text = evalc('[q, T] = posefit(X, Y, th, box, 0, 0, 1, 1);');
assert(q == 20);
assert(~isempty(strfind(text, 'Updating solution: curbest')), 'no progress line through the host');
assert(~isempty(strfind(text, 'calling local method...')));

%% th: a positive finite number the search can resolve against the extent of the points
msg_th = 'posefit: Invalid input. th must be a positive finite number.';
for bad_th = [0, -0.1, NaN, Inf, -Inf]
  expect_error(2, @() posefit(X(:, 1:8), Y(:, 1:8), bad_th, box, 0, 0, 1, 0), msg_th);
end
for tiny = [1e-12, 1e-9]
  try
    [q, T] = posefit(X(:, 1:8), Y(:, 1:8), tiny, box, 0, 0, 0, 0);
    error('th = %g accepted', tiny);
  catch err
    assert(~isempty(strfind(err.message, 'below the resolution of the search')), err.message);
  end
end

%% The options struct and the third output
[q, T, info] = posefit(X, Y, th, box, 0, 0, 1, 0);
assert(q == 20 && strcmp(info.status, 'optimal') && info.upperBound == 20 && info.quality == 20);
[q, T, info] = posefit(X, Y, th, box, 0, 0, 1, 1, struct('timeLimit', 60, 'threads', 0));
assert(q == 20 && strcmp(info.status, 'optimal'));
expect_error(2, @() posefit(X, Y, th, box, 0, 0, 1, 0, 1), msg_in);      % not a struct
expect_error(2, @() posefit(X, Y, th, box, 0, 0, 1, struct()), ...  % read as useLocal
             'posefit: Invalid input. Expected useLocal to be a numeric scalar.');
expect_error(4, @() posefit(X, Y, th, box, 0, 0, 1, 0), msg_out);
expect_error(2, @() posefit(X, Y, th, box, 0, 0, 1, 0, struct('time', 1)), ...
             'posefit: Invalid input. Unknown option ''time''; the options are voxel, maxPoints, maxTargetPoints, refine, maxIterations, threads, timeLimit, memoryLimit and verbose.');

%% Budgets: a search that would take minutes stops with its best, the bound and a warning; a
%% memory limit slows it (its regions are resolved depth first) but never lets it hold more
randn('seed', 12);
Xh = randn(3, 30);
Yh = randn(3, 30);
boxh = [-1 -1 -1 1 1 1];
for ml = [0 1]
  for limit = [0 5e5 1e4]
    lastwarn('');
    opts = struct('timeLimit', 1, 'threads', 1);
    if limit > 0
      opts.memoryLimit = limit;
    end
    [q, T, info] = posefit(Xh, Yh, 0.1, boxh, 0, 0, ml, 0, opts);
    [text, id] = lastwarn();
    assert(strcmp(info.status, 'time limit'), 'status %s', info.status);
    assert(strcmp(id, 'posefit:timeLimit'), 'warning id "%s"', id);
    assert(~isempty(strfind(text, sprintf('upper bound %d', info.upperBound))), text);
    assert(info.upperBound > q && q == count_matches(T(1:3, 1:3) * Xh + T(1:3, 4), Yh, 0.1));
    assert(info.seconds >= 0.9 && info.seconds < 1.1, 'stopped after %g s', info.seconds);
    if limit > 0
      assert(info.peakBytes <= limit, 'peak %g bytes over %g', info.peakBytes, limit);
    end
  end
end

%% Setups that make the certificate meaningless warn, with the outputs unchanged
B = load(getenv('REG_BUNNY'))';
B = B - mean(B, 2);
Rb = expm([0 -0.9 0.3; 0.9 0 -0.5; -0.3 0.5 0]);
Xb = B(:, 1:90:end);                 % 21 points of the bunny, 10 units across
far = Rb * B + [4; -2.5; 7];          % the whole bunny moved: its offset is 8.6 from the origin
setups = {'posefit:boxBoundary', @() posefit(Xb, far, 1.2, [-3 -3 -3 3 3 3], 0, 0, 1, 0);
          'spinfit:thTooLarge', @() spinfit(Xb, Xb, 100, 0, 0, 1);
          'spinfit:rotationOnlyShift', @() spinfit(Xb, Rb * Xb + [20; 0; 0], 0.5, 0, 0, 1)};
for k = 1:size(setups, 1)
  lastwarn('');
  [q, T] = setups{k, 2}();
  [text, id] = lastwarn();
  assert(strcmp(id, setups{k, 1}), 'case %s: warning id "%s"', setups{k, 1}, id);
end

%% The refinement, only when the options ask for it
randn('seed', 21);
Xr = randn(3, 50);
Rr = expm([0 -0.3 0.2; 0.3 0 -0.1; -0.2 0.1 0]);
cr = [0.3; -0.2; 0.1];
Yr = Rr * (Xr + cr) + 0.002 * randn(3, 50);
boxr = [-0.5 -0.5 -0.5 0.5 0.5 0.5];
[q, T, info] = posefit(Xr, Yr, 0.05, boxr, 0, 0, 1, 0);
assert(numel(fieldnames(info)) == 7 && ~isfield(info, 'fitness'));
for refine = {'point', 'plane', true}
  [q2, T2, info2] = posefit(Xr, Yr, 0.05, boxr, 0, 0, 1, 0, struct('refine', refine{1}));
  assert(q2 == q && isequal(T2, T), 'the search''s outputs changed');
  assert(info2.fitness == 1 && info2.correspondences == 50 && info2.inlierRmse < 0.01);
  assert(norm(info2.transform - [Rr, Rr * cr; 0 0 0 1], 'fro') < 0.01, 'refined transform off');
  assert(iscell(info2.warnings) && isempty(info2.warnings));
end
[q, R, info] = spinfit(Xr, Rr * Xr, 0.05, 0, 0, 1, struct('refine', 'point'));
assert(q == 50 && isequal(size(info.rotation), [3 3]) && norm(info.rotation - Rr, 'fro') < 1e-6);

%% help
text = evalc('help posefit');
assert(~isempty(strfind(text, 'USELOCAL')) && ~isempty(strfind(text, 'Example')));
assert(~isempty(strfind(text, 'memoryLimit')) && ~isempty(strfind(text, 'upperBound')));

disp('test_posefit: all passed');
