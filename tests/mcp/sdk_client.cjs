// An MCP client of another implementation: the npm @modelcontextprotocol/sdk
// over its streamable HTTP transport against the endpoint at MCP_BASE. Each
// step prints one JSON line {"step", ...} for the test to check.
const { createRequire } = require('module');
const req = createRequire(process.env.MCP_MODULES + '/');
const { Client } = req('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = req('@modelcontextprotocol/sdk/client/streamableHttp.js');

const base = process.env.MCP_BASE;
const key = process.env.MCP_KEY;
const weakKey = process.env.MCP_WEAK_KEY;

function out(step, data) {
  console.log(JSON.stringify({ step, ...data }));
}

async function connect(token) {
  const transport = new StreamableHTTPClientTransport(new URL(base + '/mcp'), {
    requestInit: { headers: { Authorization: 'Bearer ' + token } },
  });
  const client = new Client({ name: 'sdk-test', version: '1.0.0' });
  await client.connect(transport);
  return { client, transport };
}

async function names(client) {
  return (await client.listTools()).tools.map((t) => t.name).sort();
}

async function control(path) {
  const r = await fetch(base + path, { method: 'POST' });
  if (r.status !== 200) throw new Error('control ' + path + ': ' + r.status);
}

async function main() {
  const noKey = await fetch(base + '/mcp', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: {} }),
  });
  out('noKey', { status: noKey.status, text: await noKey.text() });

  const { client, transport } = await connect(key);
  out('server', { info: client.getServerVersion() });
  out('tools', { names: await names(client) });
  const call = await client.callTool({ name: 'echo', arguments: { text: 'hi', times: 2 } });
  out('call', { text: call.content[0].text, isError: !!call.isError });
  const bad = await client.callTool({ name: 'echo', arguments: { text: 5 } });
  out('badArgument', { text: bad.content[0].text, isError: !!bad.isError });
  const templates = await client.listResourceTemplates();
  out('templates', { uris: templates.resourceTemplates.map((t) => t.uriTemplate) });
  const read = await client.readResource({ uri: 'demo://item/42' });
  out('read', { text: read.contents[0].text, mimeType: read.contents[0].mimeType });
  const prompt = await client.getPrompt({ name: 'summary', arguments: { ticker: 'BTC' } });
  out('prompt', { text: prompt.messages[0].content.text });

  const weak = await connect(weakKey);
  const refused = await weak.client.callTool({ name: 'echo', arguments: { text: 'x' } });
  out('scope', { text: refused.content[0].text, isError: !!refused.isError });

  await control('/test/switch?on=0');
  let off = { code: 0, error: '' };
  try {
    await client.listTools();
  } catch (e) {
    off = { code: e.code, error: String(e.message || e) };
  }
  out('switchOff', off);
  await control('/test/switch?on=1');
  out('switchOn', { names: await names(client) });

  await control('/test/block?name=echo');
  const fresh = await connect(key);
  out('blocked', { fresh: await names(fresh.client), open: await names(client) });
  await control('/test/unblock?name=echo');

  await control('/test/prefix?p=acme_');
  const prefixed = await connect(key);
  out('prefix', { names: await names(prefixed.client) });
  await control('/test/prefix?p=');

  const sid = transport.sessionId;
  await transport.terminateSession();
  const after = await fetch(base + '/mcp', {
    method: 'POST',
    headers: {
      'Content-Type': 'application/json',
      Accept: 'application/json, text/event-stream',
      Authorization: 'Bearer ' + key,
      'Mcp-Session-Id': sid,
    },
    body: JSON.stringify({ jsonrpc: '2.0', id: 9, method: 'tools/list', params: {} }),
  });
  out('deleted', { status: after.status, text: await after.text() });
  for (const c of [weak, fresh, prefixed]) await c.client.close();
}

main().then(
  () => process.exit(0),
  (e) => {
    out('failure', { error: String((e && e.stack) || e) });
    process.exit(1);
  },
);
