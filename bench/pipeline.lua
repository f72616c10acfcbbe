-- wrk script: every write carries 16 requests back to back (pipelining depth 16).
init = function(args)
  local r = {}
  for i = 1, 16 do
    r[i] = wrk.format(nil, "/world")
  end
  req = table.concat(r)
end

request = function()
  return req
end
