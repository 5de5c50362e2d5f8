function demo_registration(bunny_file, out_dir)
% DEMO_REGISTRATION  spinfit and posefit on the Stanford bunny, moved by a random motion with noise
% and outliers; prints the figures and writes a picture of the sets before and after alignment.
%
%   demo_registration(BUNNY_FILE, OUT_DIR)
  if nargin < 2
    out_dir = pwd;
  end
  rand('seed', 2026); randn('seed', 2026);
  B = load(bunny_file)';                 % 3 x 1839, about 10 units across
  B = B - mean(B, 2);
  diag_len = norm(max(B, [], 2) - min(B, [], 2));
  th = 0.01 * diag_len;
  fprintf('Stanford bunny: %d points, bounding-box diagonal %.3g, th = %.3g (1%%)\n', ...
          size(B, 2), diag_len, th);

  %% Rotation search: 500 points, noise, 30% outliers
  n = 500;
  X = B(:, randperm(size(B, 2), n));
  Rt = random_rotation();
  Y = Rt * X + (th / 4) * randn(3, n);
  Y = add_outliers(Y, 0.3, B);
  tic;
  [q, R] = spinfit(X, Y, th, 0, 0, 1);
  t = toc;
  fprintf('\nspinfit: %d points, 30%% outliers\n', n);
  fprintf('  quality found           %d\n', q);
  fprintf('  quality of the truth    %d\n', count_matches(Rt * X, Y, th));
  fprintf('  rotation error          %.3f degrees\n', rotation_error(R, Rt));
  fprintf('  time                    %.3f s\n', t);

  %% 6-DOF search: 60 points, a translation, noise, 30% outliers
  n = 60;
  X = B(:, randperm(size(B, 2), n));
  Rt = random_rotation();
  c = 0.05 * diag_len * (2 * rand(3, 1) - 1);      % p -> Rt * (p + c)
  Y = Rt * (X + c) + (th / 4) * randn(3, n);
  Y = add_outliers(Y, 0.3, B);
  s = 2 * max(abs(c));
  box = [-s -s -s s s s];
  tic;
  [q, T] = posefit(X, Y, th, box, 0, 0, 1, 1);
  t = toc;
  fprintf('\nposefit: %d points, 30%% outliers, translation box [-%.2g, %.2g]^3\n', n, s, s);
  fprintf('  quality found           %d\n', q);
  fprintf('  quality of the truth    %d\n', count_matches(Rt * (X + c), Y, th));
  fprintf('  rotation error          %.3f degrees\n', rotation_error(T(1:3, 1:3), Rt));
  fprintf('  translation error       %.3g (%.2f%% of the diagonal)\n', ...
          norm(T(1:3, 4) - Rt * c), 100 * norm(T(1:3, 4) - Rt * c) / diag_len);
  fprintf('  time                    %.3f s\n', t);

  % The whole bunny, moved by the true motion and by the transform found from the 60 points.
  png = fullfile(out_dir, 'demo_posefit.png');
  target = [Rt * (B + c), Y];
  draw(B, target, T(1:3, 1:3) * B + T(1:3, 4), png);
  fprintf('\npicture of the 6-DOF case before and after alignment: %s\n', png);
end

function R = random_rotation()
  u = randn(3, 1);
  u = u / norm(u);
  a = pi * rand();
  K = [0 -u(3) u(2); u(3) 0 -u(1); -u(2) u(1) 0];
  R = eye(3) + sin(a) * K + (1 - cos(a)) * K * K;
end

% Replaces a fraction of the columns of Y by points drawn uniformly in the box around the bunny.
function Y = add_outliers(Y, fraction, B)
  n = size(Y, 2);
  k = round(fraction * n);
  lo = min(B, [], 2);
  hi = max(B, [], 2);
  idx = randperm(n, k);
  Y(:, idx) = lo + (hi - lo) .* rand(3, k);
end

function q = count_matches(P, Y, th)
  q = 0;
  for i = 1:size(P, 2)
    q = q + any(sum((Y - P(:, i)).^2, 1) <= th^2);
  end
end

function deg = rotation_error(R, Rt)
  deg = acos(max(-1, min(1, (trace(R' * Rt) - 1) / 2))) * 180 / pi;
end

function draw(X, Y, Xa, png)
  if exist('OCTAVE_VERSION', 'builtin')
    warning('off', 'Octave:gnuplot-graphics');
    graphics_toolkit('gnuplot');      % draws without a display
  end
  f = figure('visible', 'off', 'position', [0 0 1000 460]);
  lim = [min([X, Y, Xa], [], 2), max([X, Y, Xa], [], 2)];
  panels = {X, 'before: the bunny (red) and its moved copy with outliers (blue)'; ...
            Xa, 'after: the bunny moved by the transform found (red)'};
  for k = 1:2
    subplot(1, 2, k);
    P = panels{k, 1};
    plot(Y(1, :), Y(2, :), '.', 'color', [0.2 0.4 0.9], 'markersize', 6, ...
         P(1, :), P(2, :), '.', 'color', [0.9 0.2 0.1], 'markersize', 4);
    axis equal;
    axis([lim(1, :), lim(2, :)]);
    title(panels{k, 2});
  end
  print(f, '-dpng', '-r90', png);
  close(f);
end
