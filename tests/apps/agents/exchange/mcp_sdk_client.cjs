// An MCP client of another implementation: the npm @modelcontextprotocol/sdk
// over its streamable HTTP transport. argv[2] is a JSON list of calls
// [{"key", "tool", "args"}] (tool: the base name; the served name may carry
// a prefix); each call prints one JSON line {"tool", "isError", "text"}.
const { createRequire } = require('module');
const req = createRequire(process.env.MCP_MODULES + '/');
const { Client } = req('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = req('@modelcontextprotocol/sdk/client/streamableHttp.js');

const clients = new Map();

async function clientFor(key) {
  if (clients.has(key)) return clients.get(key);
  const transport = new StreamableHTTPClientTransport(new URL(process.env.MCP_BASE + '/mcp'), {
    requestInit: { headers: { Authorization: 'Bearer ' + key } },
  });
  const client = new Client({ name: 'exchange-sdk-test', version: '1.0.0' });
  await client.connect(transport);
  const names = (await client.listTools()).tools.map((t) => t.name);
  const entry = { client, transport, names };
  clients.set(key, entry);
  return entry;
}

async function main() {
  for (const call of JSON.parse(process.argv[2])) {
    const c = await clientFor(call.key);
    const name = c.names.find((n) => n.endsWith(call.tool)) || call.tool;
    const r = await c.client.callTool({ name, arguments: call.args || {} });
    const text = (r.content || []).map((p) => p.text || '').join('\n');
    console.log(JSON.stringify({ tool: call.tool, isError: !!r.isError, text }));
  }
  for (const c of clients.values()) await c.transport.close();
}

main().catch((e) => {
  console.log(JSON.stringify({ failed: String(e && e.stack ? e.stack : e) }));
  process.exit(1);
});
