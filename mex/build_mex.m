function build_mex(out_dir, varargin)
%BUILD_MEX  Build the spinfit and posefit plug-ins with the mex command of MATLAB or Octave.
%
%   BUILD_MEX() builds both plug-ins into the folder of this file, beside their help files.
%   BUILD_MEX(OUT_DIR) builds them into OUT_DIR and copies the help files there.
%   BUILD_MEX(OUT_DIR, 'nanoflann', DIR) names the folder holding nanoflann.hpp (needed by posefit
%   when it is not on the compiler's default include path).
%   BUILD_MEX(OUT_DIR, 'blas', FLAGS) links FLAGS (a char array or a cell array of flags) as the
%   BLAS instead of the host's own.
%
%   MATLAB's BLAS takes 64-bit integers, Octave's 32-bit ones; the plug-ins are compiled to match
%   the host that builds them. For CMake users the project's CMake build does the same.
  here = fileparts(mfilename('fullpath'));
  root = fileparts(here);
  if nargin < 1 || isempty(out_dir)
    out_dir = here;
  end
  opts = struct('nanoflann', '', 'blas', '');
  for k = 1:2:numel(varargin)
    opts.(lower(varargin{k})) = varargin{k + 1};
  end
  if ~exist(out_dir, 'dir')
    mkdir(out_dir);
  end

  common = {'reg/core/types.cpp', 'reg/core/blas_dgemm.cpp', 'reg/geometry/geometry.cpp', ...
            'reg/geometry/reg_rtree.cpp', 'reg/geometry/binarytree.cpp', 'reg/geometry/util_sort.cpp', ...
            'reg/rotation/rotation_region.cpp', 'reg/rotation/mcirc_indexation.cpp', ...
            'reg/core/output.cpp', 'reg/core/parallel.cpp', 'reg/registration/imp_spinfit.cpp', ...
            'reg/registration/registration.cpp', 'reg/registration/workflow.cpp', ...
            'reg/registration/options_table.cpp', ...
            'reg/registration/imp_posefit.cpp', 'reg/registration/bounded_rsearch.cpp', ...
            'reg/registration/fit_pose.cpp', 'reg/registration/pose_search.cpp', ...
            'reg/registration/pose_polish.cpp', 'reg/translation/translation_region.cpp', ...
            'reg/translation/nearest_target.cpp', 'reg/translation/translation_kdtree_indexation.cpp', ...
            'reg/registration/local_search_6dof.cpp', ...
            'mex/gateway.cpp', 'mex/host_mex.cpp'};
  % Both plug-ins run the workflow (reg/registration/workflow.h), which links both searches.
  targets = struct('name', {'spinfit', 'posefit'}, ...
                   'sources', {[{'mex/spinfit.cpp'}, common], ...
                               [{'mex/posefit.cpp'}, common]});

  is_octave = exist('OCTAVE_VERSION', 'builtin') ~= 0;
  flags = {['-I' root]};
  if ~isempty(opts.nanoflann)
    flags{end + 1} = ['-I' opts.nanoflann];
  end
  if is_octave
    % mkoctfile takes the language standard from the environment.
    old_cxxflags = getenv('CXXFLAGS');
    setenv('CXXFLAGS', [mkoctfile('-p', 'CXXFLAGS') ' -std=c++17 -O2']);
    cleanup = onCleanup(@() setenv('CXXFLAGS', old_cxxflags));
    blas = strsplit(strtrim(mkoctfile('-p', 'BLAS_LIBS')));
    flags{end + 1} = '-DREG_HOST_OCTAVE';  % Ctrl-C through Octave's signal flag
  else
    flags = [flags, {'-R2017b', '-DREG_BLAS_INT64'}];
    if ispc
      flags = [flags, {'-DREG_BLAS_NO_UNDERSCORE', 'COMPFLAGS=$COMPFLAGS /std:c++17'}];
    else
      flags = [flags, {'CXXFLAGS=$CXXFLAGS -std=c++17'}];
    end
    blas = {'-lmwblas', '-lut'};  % libut: utIsInterruptPending, for Ctrl-C
  end
  if ~isempty(opts.blas)
    blas = cellstr(opts.blas);
  end

  for t = targets
    sources = fullfile(root, t.sources);
    fprintf('building %s in %s\n', t.name, out_dir);
    if is_octave
      mex(flags{:}, '-o', fullfile(out_dir, t.name), sources{:}, blas{:});
    else
      mex(flags{:}, '-outdir', out_dir, '-output', t.name, sources{:}, blas{:});
    end
    if ~strcmp(out_dir, here)
      copyfile(fullfile(here, [t.name '.m']), out_dir);
    end
  end
end
