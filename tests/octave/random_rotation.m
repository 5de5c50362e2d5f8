function R = random_rotation(angle)
% RANDOM_ROTATION  A rotation matrix by ANGLE about a random axis (Rodrigues' formula).
  u = randn(3, 1);
  u = u / norm(u);
  K = [0 -u(3) u(2); u(3) 0 -u(1); -u(2) u(1) 0];
  R = eye(3) + sin(angle) * K + (1 - cos(angle)) * K * K;
end
