-- wrk script: POST one control trigger per request with the session cookie
-- and CSRF token of a signed-in user; every answer must be a success.
--   wrk -s trigger.lua URL -- COOKIE CSRF INSTANCE_ID
local failures = 0

function init(args)
  wrk.method = "POST"
  wrk.headers["Cookie"] = args[1]
  wrk.headers["X-CSRF-Token"] = args[2]
  wrk.headers["Content-Type"] = "application/json"
  wrk.body = '{"instanceId":' .. args[3] .. ',"nodeId":"form"}'
end

function response(status, headers, body)
  if status ~= 200 or not string.find(body, '"result":true', 1, true) then
    failures = failures + 1
    if failures == 1 then io.stderr:write("refused: " .. status .. " " .. body .. "\n") end
  end
end

function done(summary, latency, requests)
  io.write(string.format("answers %d\n", summary.requests))
end
