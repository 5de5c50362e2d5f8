function outcome = check_call_outcome(name, f, nrows)
% CHECK_CALL_OUTCOME  Call F with two outputs; it must either return a quality and an NROWS x NROWS
% real matrix, or raise an error whose message names the plug-in. Returns 'ok' or the message.
% A call still running after 10 s fails too: no bad input may start an endless search.
  started = tic;
  try
    [q, M] = f();
  catch err
    if ~strncmp(err.message, [name ': '], numel(name) + 2) || numel(err.message) < numel(name) + 5
      error('unclear error from %s: "%s"', name, err.message);
    end
    outcome = err.message;
    check_time(name, started);
    return;
  end
  check_time(name, started);
  if ~isscalar(q) || ~isreal(q) || ~isequal(size(M), [nrows nrows]) || ~isreal(M)
    error('%s returned malformed outputs', name);
  end
  outcome = 'ok';
end

function check_time(name, started)
  if toc(started) > 10
    error('%s ran for %.1f s on a bad input', name, toc(started));
  end
end
