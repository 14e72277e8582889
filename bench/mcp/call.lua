-- wrk script: one MCP tools/call per request on the session named by
-- MCP_SESSION, with the key in MCP_KEY, of the tool MCP_TOOL (probe_echo
-- when unset). run_wrk.sh checks the answer with curl before and after the
-- run and reads wrk's count of non-2xx answers.
local tool = os.getenv("MCP_TOOL") or "probe_echo"
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json, text/event-stream"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("MCP_KEY")
wrk.headers["Mcp-Session-Id"] = os.getenv("MCP_SESSION")
wrk.body = '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"' .. tool .. '","arguments":{"text":"x"}}}'
