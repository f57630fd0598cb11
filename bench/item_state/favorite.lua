-- wrk script: POST favorite over the subscriber's channels ch-0..ch-(ITEMS-1) in turn, each
-- pass flipping the value, so every request updates an entry and not always the same one.
-- FAVORITE_PID, FAVORITE_TOKEN and FAVORITE_ITEMS come from run.sh.
local pid = os.getenv("FAVORITE_PID")
local items = tonumber(os.getenv("FAVORITE_ITEMS") or "50")
local n = 0
wrk.method = "POST"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("FAVORITE_TOKEN")
wrk.headers["Content-Type"] = "application/json"

request = function()
  local item = n % items
  local value = math.floor(n / items) % 2 == 0 and "true" or "false"
  n = n + 1
  return wrk.format(nil, "/panel_pro/api/client/content/" .. pid .. "/live/ch-" .. item ..
                    "/favorite", nil, '{"favorite":' .. value .. '}')
end
