% Octave tests of both plug-ins under hostile calls: a few thousand random calls, scaled by powers
% of ten from 1e-150 to 1e150, tiny and huge, with every kind of thread count and limit. Each call
% returns an answer recounted by brute force or raises an error with the plug-in's identifier;
% the session stays usable throughout.
rand('seed', 20); randn('seed', 20);
thread_values = {0, 1, 2, 3, 7, 16, 256};
bad_thread_values = {257, 4096, -1, 1.5, NaN};
answers = 0;
errors = 0;
for call = 1:2000
  pose = rand() < 0.2;
  n = floor(rand() * (pose * 10 + ~pose * 25));
  X = randn(3, n);
  Rt = random_rotation(pi * rand());
  c = pose * 0.1 * randn(3, 1);
  Y = Rt * (X + c) + 0.01 * randn(3, n);
  out = rand(1, n) < 0.3;
  Y(:, out) = randn(3, nnz(out));
  u = rand();
  if u < 0.4
    e = floor(rand() * 301) - 150;
  elseif u < 0.45
    e = 100 * (2 * (rand() < 0.5) - 1) * (2 + (rand() < 0.5));  % +-200, +-300: rotations only
  else
    e = 0;
  end
  s = 10 ^ e;
  th = 0.05 * s * (1 + 5 * rand());
  if rand() < 0.05
    th = [0, -th, NaN, Inf, 1e-12 * s](1 + floor(rand() * 5));
  end
  opts = struct();
  if rand() < 0.5
    if rand() < 0.05
      opts.threads = bad_thread_values{1 + floor(rand() * numel(bad_thread_values))};
    else
      opts.threads = thread_values{1 + floor(rand() * numel(thread_values))};
    end
  end
  if rand() < 0.3
    opts.timeLimit = [0, Inf, 10, -1](1 + floor(rand() * 4));
  end
  if rand() < 0.3
    opts.memoryLimit = [0, 1e9, 4000](1 + floor(rand() * 3));
  end
  if pose && (~isfield(opts, 'timeLimit') || ~(opts.timeLimit > 0 && isfinite(opts.timeLimit)))
    opts.timeLimit = 10;
  end
  lwbnd = [0 0 0 3](1 + floor(rand() * 4));
  Xs = X * s;
  Ys = Y * s;
  if rand() < 0.03 && n > 0
    Xs = Xs';  % the 3xn slip
  end
  name = 'spinfit';
  if pose
    name = 'posefit';
  end
  try
    lastwarn('');
    warning('off', [name ':timeLimit']);
    warning('off', [name ':memoryLimit']);
    if pose
      b = 0.3 * s;
      box = [-b -b -b b b b];
      if rand() < 0.1
        box = [b -b -b -b b b];  % inverted
      end
      [q, T, info] = posefit(Xs, Ys, th, box, lwbnd, 0, rand() < 0.5, 0, opts);
      M = T(1:3, 1:3) * Xs + T(1:3, 4);
    else
      [q, R, info] = spinfit(Xs, Ys, th, lwbnd, 0, rand() < 0.5, opts);
      M = R * Xs;
      T = eye(4);
      T(1:3, 1:3) = R;
    end
  catch err
    assert(strncmp(err.message, [name ': '], numel(name) + 2) && numel(err.message) > numel(name) + 5, ...
           'call %d: unclear error "%s"', call, err.message);
    assert(strncmp(err.identifier, [name ':'], numel(name) + 1), ...
           'call %d: error "%s" without an identifier ("%s")', call, err.message, err.identifier);
    errors = errors + 1;
    continue;
  end
  answers = answers + 1;
  assert(any(strcmp(info.status, {'optimal', 'within gap', 'time limit', 'memory limit'})), ...
         'call %d: status %s', call, info.status);
  assert(info.upperBound >= q && (~strcmp(info.status, 'optimal') || info.upperBound == q), ...
         'call %d: bound %d, quality %d, %s', call, info.upperBound, q, info.status);
  % Recounted at unit scale (a power of two, exact), at th -+ 1e-9 for pairs at th within rounding.
  k = 0;
  if n > 0
    [~, k] = log2(max([abs(M(:)); abs(Ys(:)); th]));
  end
  Mu = pow2(M, -k);
  Yu = pow2(Ys, -k);
  tu = pow2(th, -k);
  lo = count_matches(Mu, Yu, tu * (1 - 1e-9), pose);
  hi = count_matches(Mu, Yu, tu * (1 + 1e-9), pose);
  assert(lo <= info.upperBound, 'call %d: the transform matches %d, above the bound %d', call, lo, info.upperBound);
  if q > lwbnd
    assert(lo <= q && q <= hi, 'call %d: quality %d, recount %d..%d (1e%d)', call, q, lo, hi, e);
  else
    assert(q == lwbnd && isequal(T, eye(4)), 'call %d: quality %d below lwbnd %d', call, q, lwbnd);
  end
end
assert(answers > 1000 && errors > 100, 'answers %d, errors %d', answers, errors);
z = zeros(1e3);  % the session can still allocate
assert(numel(z) == 1e6);
disp('test_sweep: all passed');
