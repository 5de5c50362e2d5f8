function q = count_matches(P, Y, th, strict)
% COUNT_MATCHES  Number of columns of P within TH of some column of Y (closed test, or strict).
  q = 0;
  for i = 1:size(P, 2)
    d2 = sum((Y - P(:, i)).^2, 1);
    if nargin > 3 && strict
      q = q + any(d2 < th^2);
    else
      q = q + any(d2 <= th^2);
    end
  end
end
