// A small stdio MCP server for the manager's tests: it adds the tool
// "second" after its first call (announcing the change, and remembering it
// in the file GROWN_MARK for the processes started after it), ignores
// SIGTERM and closed input (writing the file TERM_MARK on SIGTERM), so only
// SIGKILL ends it. MCP_SDK is the npm SDK's node_modules directory.
const sdk = process.env.MCP_SDK + "/@modelcontextprotocol/sdk/dist/esm/server";
const { McpServer } = await import(sdk + "/mcp.js");
const { StdioServerTransport } = await import(sdk + "/stdio.js");
const fs = await import("node:fs");

process.on("SIGTERM", () => fs.writeFileSync(process.env.TERM_MARK, "term"));
setInterval(() => {}, 1000);

const server = new McpServer({ name: "growing", version: "1.0.0" });
let grown = false;
const grow = () => {
  grown = true;
  server.registerTool("second", { description: "added later" }, async () => ({
    content: [{ type: "text", text: "second ran" }],
  }));
};
server.registerTool("first", { description: "the first tool" }, async () => {
  if (!grown) {
    fs.writeFileSync(process.env.GROWN_MARK, "grown");
    grow();
  }
  return { content: [{ type: "text", text: "first ran" }] };
});
if (fs.existsSync(process.env.GROWN_MARK)) grow();
await server.connect(new StdioServerTransport());
