function expect_error(nout, f, expected)
% EXPECT_ERROR  Call F with NOUT outputs and require the error message EXPECTED (exactly), with an
% identifier of the plug-in that the message names.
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
    % Every error of a plug-in carries an identifier "<plug-in>:<class>".
    plugin = strtok(expected, ':');
    if ~strncmp(err.identifier, [plugin ':'], numel(plugin) + 1) || numel(err.identifier) <= numel(plugin) + 1
      error('error "%s" has the identifier "%s"', expected, err.identifier);
    end
    return;
  end
  error('expected error "%s", got none', expected);
end
