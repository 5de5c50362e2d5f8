function expect_error(nout, f, expected)
% EXPECT_ERROR  Call F with NOUT outputs and require the error message EXPECTED (exactly).
  try
    switch nout
      case 0
        f();
      case 1
        a = f(); %#ok<NASGU>
      case 2
        [a, b] = f(); %#ok<ASGLU>
      case 3
        [a, b, c] = f(); %#ok<ASGLU>
      otherwise
        [a, b, c, d] = f(); %#ok<ASGLU>
    end
  catch err
    if ~strcmp(err.message, expected)
      error('expected error "%s", got "%s"', expected, err.message);
    end
    return;
  end
  error('expected error "%s", got none', expected);
end
