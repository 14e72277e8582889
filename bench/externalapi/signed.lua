-- wrk script: GET /extapi/meta/v1/key, or the path in SIGNED_PATH,
-- signed the way an external client
-- signs: X-API-Key, X-Timestamp (Unix seconds) and X-Signature, the
-- lowercase hexadecimal HMAC-SHA256 with the key's secret over timestamp,
-- method, path and body. wrk's Lua has no HMAC, so run_wrk.sh signs one
-- request per second of the run's window beforehand (openssl) and passes
-- them in; each request takes the signature of the second it is sent in.
-- Every answer is checked: a refusal of the gateway (HTTP 200 with
-- "result":false) or any other status counts as a failure.
--
--   wrk ... -s signed.lua URL -- <key> <first-timestamp> <sig> <sig> ...

local path = os.getenv("SIGNED_PATH") or "/extapi/meta/v1/key"
local key, first, sigs
failures = 0
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  key = args[1]
  first = tonumber(args[2])
  sigs = {}
  for i = 3, #args do sigs[#sigs + 1] = args[i] end
end

function request()
  local now = os.time()
  local i = now - first + 1
  if i < 1 then i = 1 end
  if i > #sigs then i = #sigs end
  return wrk.format("GET", path, {
    ["X-API-Key"] = key,
    ["X-Timestamp"] = tostring(first + i - 1),
    ["X-Signature"] = sigs[i],
  })
end

function response(status, headers, body)
  if status ~= 200 or not string.find(body, '"result":true', 1, true) then
    failures = failures + 1
  end
end

function done(summary, latency, requests)
  local total = 0
  for _, t in ipairs(threads) do total = total + (t:get("failures") or 0) end
  io.write(string.format("signed failures: %d of %d\n", total, summary.requests))
end
