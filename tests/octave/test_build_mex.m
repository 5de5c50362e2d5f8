function test_build_mex(scratch)
% TEST_BUILD_MEX  The prompt build function produces plug-ins that run and carry their help.
  if exist(scratch, 'dir')
    confirm_recursive_rmdir(false);
    rmdir(scratch, 's');
  end
  build_mex(scratch);
  addpath(scratch);
  assert(strncmp(which('spinfit'), scratch, numel(scratch)), 'spinfit not taken from the build');
  X = randn(3, 15);
  R = random_rotation(0.7);
  [q, Rf] = spinfit(X, R * X, 0.05, 0, 0, 1);
  assert(q == 15 && norm(Rf - R) < 0.1);
  [q, T] = posefit(X, R * (X + 0.1), 0.05, [-0.2 -0.2 -0.2 0.2 0.2 0.2], 0, 0, 1, 0);
  assert(q == 15 && norm(T(1:3, 4) - R * [0.1; 0.1; 0.1]) < 0.06);
  assert(~isempty(strfind(evalc('help posefit'), 'POSEFIT')));
  disp('test_build_mex: all passed');
end
