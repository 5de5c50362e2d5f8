function outcome = check_call_outcome(name, f, nrows)
% CHECK_CALL_OUTCOME  Call F with two outputs; it must either return a quality and an NROWS x NROWS
% real matrix, or raise an error whose message names the plug-in. Returns 'ok' or the message.
  try
    [q, M] = f();
  catch err
    if ~strncmp(err.message, [name ': '], numel(name) + 2) || numel(err.message) < numel(name) + 5
      error('unclear error from %s: "%s"', name, err.message);
    end
    outcome = err.message;
    return;
  end
  if ~isscalar(q) || ~isreal(q) || ~isequal(size(M), [nrows nrows]) || ~isreal(M)
    error('%s returned malformed outputs', name);
  end
  outcome = 'ok';
end
