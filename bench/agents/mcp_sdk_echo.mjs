// The reference of the MCP benchmark: the npm SDK's client calling "echo"
// on server-everything over stdio in a loop, one call after the other.
// Usage: node mcp_sdk_echo.mjs SDK_NODE_MODULES SERVER_INDEX_JS CALLS
// Prints the calls per second of the timed loop (after 100 warm-up calls).
const [sdkDir, serverJs, callsText] = process.argv.slice(2);
const base = sdkDir + "/@modelcontextprotocol/sdk/dist/esm/client";
const { Client } = await import(base + "/index.js");
const { StdioClientTransport } = await import(base + "/stdio.js");

const client = new Client({ name: "bench", version: "1.0.0" });
await client.connect(new StdioClientTransport({ command: process.execPath, args: [serverJs, "stdio"] }));
const call = async () => {
  const r = await client.callTool({ name: "echo", arguments: { message: "hi" } });
  if (r.content[0].text !== "Echo: hi") throw new Error("wrong answer");
};
for (let i = 0; i < 100; i++) await call();
const calls = Number(callsText);
const start = process.hrtime.bigint();
for (let i = 0; i < calls; i++) await call();
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
console.log((calls / seconds).toFixed(1));
await client.close();
