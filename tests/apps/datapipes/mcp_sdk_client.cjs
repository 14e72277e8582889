// An MCP client of another implementation: the npm @modelcontextprotocol/sdk
// over its streamable HTTP transport, listing, starting and triggering pipe
// instances with the owner's key (MCP_KEY) and another user's (MCP_OTHER_KEY).
// Each step prints one JSON line {"step", ...}.
const { createRequire } = require('module');
const req = createRequire(process.env.MCP_MODULES + '/');
const { Client } = req('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = req('@modelcontextprotocol/sdk/client/streamableHttp.js');

const base = process.env.MCP_BASE;
const id = Number(process.env.MCP_INSTANCE);

function out(step, data) {
  console.log(JSON.stringify({ step, ...data }));
}

async function connect(key) {
  const transport = new StreamableHTTPClientTransport(new URL(base + '/mcp'), {
    requestInit: { headers: { Authorization: 'Bearer ' + key } },
  });
  const client = new Client({ name: 'pipes-sdk-test', version: '1.0.0' });
  await client.connect(transport);
  const names = (await client.listTools()).tools.map((t) => t.name).filter((n) => n.includes('datapipes_'));
  const call = async (tool, args) => {
    const name = names.find((n) => n.endsWith(tool));
    const r = await client.callTool({ name, arguments: args });
    return r.isError ? { error: r.content[0].text } : JSON.parse(r.content[0].text);
  };
  return { transport, names, call };
}

async function main() {
  const mine = await connect(process.env.MCP_KEY);
  const theirs = await connect(process.env.MCP_OTHER_KEY);
  out('tools', { names: mine.names.sort() });
  out('empty', { list: await theirs.call('datapipes_list_instances', {}) });
  out('list', { list: await mine.call('datapipes_list_instances', {}) });
  out('again', { answer: await mine.call('datapipes_start_instance', { instanceId: id }) });
  out('trigger', { answer: await mine.call('datapipes_trigger', { instanceId: id, nodeId: 'form' }) });
  out('foreign', { answer: await theirs.call('datapipes_trigger', { instanceId: id, nodeId: 'form' }) });
  await mine.transport.close();
  await theirs.transport.close();
}

main().catch((e) => {
  out('failed', { message: String(e && e.stack ? e.stack : e) });
  process.exit(1);
});
