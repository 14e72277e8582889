-- wrk script: each thread stops after its share of a fixed number of
-- requests, so a run is a burst of a known size rather than a duration.
--   wrk -tN -cN ... -s burst.lua URL -- <requests per thread>

local limit
local done = 0

function init(args)
  limit = tonumber(args[1])
end

function response(status, headers, body)
  done = done + 1
  if done >= limit then wrk.thread:stop() end
end
