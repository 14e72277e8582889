// An MCP client of another implementation: the npm @modelcontextprotocol/sdk
// over its streamable HTTP transport, drawing on a board and uploading an
// image through a link. Each step prints one JSON line {"step", ...}.
const fs = require('fs');
const { createRequire } = require('module');
const req = createRequire(process.env.MCP_MODULES + '/');
const { Client } = req('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = req('@modelcontextprotocol/sdk/client/streamableHttp.js');

const base = process.env.MCP_BASE;

function out(step, data) {
  console.log(JSON.stringify({ step, ...data }));
}

async function main() {
  const transport = new StreamableHTTPClientTransport(new URL(base + '/mcp'), {
    requestInit: { headers: { Authorization: 'Bearer ' + process.env.MCP_KEY } },
  });
  const client = new Client({ name: 'wb-sdk-test', version: '1.0.0' });
  await client.connect(transport);
  const tools = (await client.listTools()).tools.map((t) => t.name).filter((n) => n.startsWith('whiteboard_'));
  out('tools', { names: tools.sort() });
  const call = async (name, args) => {
    const r = await client.callTool({ name, arguments: args });
    return r.isError ? { error: r.content[0].text } : JSON.parse(r.content[0].text);
  };
  const board = await call('whiteboard_create_board', { name: 'SDK board' });
  const first = await call('whiteboard_add_elements', {
    boardId: board.id,
    elements: [{ ref: 'box', type: 'rectangle', x: 300, y: 10, width: 200, height: 100 }],
    placement: { mode: 'absolute' },
  });
  const near = await call('whiteboard_add_elements', {
    boardId: board.id,
    elements: [{ ref: 'n', type: 'ellipse' }],
    placement: { mode: 'near', anchor: first.ids.box },
  });
  const read = await call('whiteboard_get_board', { boardId: board.id, format: 'elements' });
  out('near', { box: first.ids.box, near: near.ids.n, elements: read.elements });
  const link = await call('whiteboard_request_upload_url', { filename: 'sdk.png' });
  const png = fs.readFileSync(process.env.MCP_PNG);
  const put = await fetch(base + link.uploadUrl, { method: 'PUT', body: png });
  const stored = await put.json();
  const again = await fetch(base + link.uploadUrl, { method: 'PUT', body: png });
  out('upload', { status: put.status, stored, againStatus: again.status, again: await again.json() });
  const image = await call('whiteboard_add_image', { boardId: board.id, assetId: stored.assetId });
  out('image', { image });
  out('trash', { refused: await call('whiteboard_trash_board', { boardId: board.id }) });
  await transport.close();
}

main().catch((e) => {
  out('failed', { message: String(e && e.stack ? e.stack : e) });
  process.exit(1);
});
