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
msg_rows = 'spinfit: Invalid input. Expected 3xn matrices';
msg_type = 'spinfit: Input argument must be of type double.';
expect_error(1, @() spinfit(X, Y, th, 0, 0, 0), msg_out);
expect_error(0, @() spinfit(X, Y, th, 0, 0, 0), msg_out);
expect_error(1, @() spinfit(1), msg_out);                    % outputs are checked first
expect_error(2, @() spinfit(X, Y, th, 0, 0), msg_in);
expect_error(2, @() spinfit(X, Y, th, 0, 0, 0, 0), msg_in);
expect_error(2, @() spinfit(single(X(1:2, :)), Y, th, 0, 0, 0), msg_rows);  % rows before class
expect_error(2, @() spinfit(X, Y(1:2, :), th, 0, 0, 0), msg_rows);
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

%% help
text = evalc('help spinfit');
assert(~isempty(strfind(text, 'LWBND')) && ~isempty(strfind(text, 'Example')));

disp('test_spinfit: all passed');
