// A coding agent on the npm Agent Client Protocol SDK whose turns follow a
// script named in the prompt ("SCRIPT:<name>"). Every request it gets and
// every answer it gets back from the client is one JSON line in the log.
//
//   node acp_script_agent.mjs <node_modules dir> <log file>
import fs from "node:fs";
import path from "node:path";
import { Readable, Writable } from "node:stream";
import { pathToFileURL } from "node:url";

const [modules, logFile] = process.argv.slice(2);
const acp = await import(pathToFileURL(path.join(modules, "@agentclientprotocol/sdk/dist/v1/stable/acp.js")).href);
const { methods } = acp;

const log = (kind, data) => fs.appendFileSync(logFile, JSON.stringify({ kind, ...data }) + "\n");
let sessions = 0;
const cancels = new Map();  // session ID -> resolve of the waiting turn

const allFour = [
  { optionId: "a1", name: "Allow", kind: "allow_once" },
  { optionId: "aa", name: "Always", kind: "allow_always" },
  { optionId: "r1", name: "Reject", kind: "reject_once" },
  { optionId: "ra", name: "Never", kind: "reject_always" },
];

function update(client, sessionId, u) {
  return client.notify(methods.client.session.update, { sessionId, update: u });
}
function text(client, sessionId, t, messageId = "m1") {
  return update(client, sessionId, { sessionUpdate: "agent_message_chunk", messageId, content: { type: "text", text: t } });
}
function tool(client, sessionId, first, fields) {
  return update(client, sessionId, { sessionUpdate: first ? "tool_call" : "tool_call_update", ...fields });
}
function content(t) {
  return [{ type: "content", content: { type: "text", text: t } }];
}
const named = (n) => ({ _meta: { claudeCode: { toolName: n } } });

async function ask(client, sessionId, kind, name) {
  try {
    const got = await client.request(methods.client.session.requestPermission, {
      sessionId,
      toolCall: { toolCallId: "p-" + kind, title: name + " call", kind, rawInput: { command: "ls" } },
      options: allFour,
    });
    log("permission", { of: kind, outcome: got.outcome });
  } catch (e) {
    log("permission", { of: kind, error: String(e.message || e) });
  }
}

const scripts = {
  async plain(client, sid) {
    await text(client, sid, "done");
  },
  async tools(client, sid) {
    // Pending, then in progress, then completed twice.
    await tool(client, sid, true, { toolCallId: "t1", title: "Read a.txt", kind: "read", status: "pending",
                                    rawInput: { path: "a.txt" }, ...named("Read") });
    await tool(client, sid, false, { toolCallId: "t1", status: "in_progress" });
    await tool(client, sid, false, { toolCallId: "t1", status: "completed", content: content("  body of a  ") });
    await tool(client, sid, false, { toolCallId: "t1", status: "completed", content: content("again") });
    // First seen as failed, named by its title alone.
    await tool(client, sid, true, { toolCallId: "t2", title: "  Grep files  ", kind: "search", status: "failed",
                                    rawInput: { pattern: "x" }, rawOutput: { error: "no such dir" } });
    // Neither name nor title.
    await tool(client, sid, true, { toolCallId: "t3", title: "", kind: "other", status: "in_progress",
                                    rawInput: { q: 1 } });
    await tool(client, sid, false, { toolCallId: "t3", status: "completed", content: content("fine") });
    await update(client, sid, { sessionUpdate: "plan", entries: [
      { content: "look", priority: "high", status: "pending" },
      { content: "fix", priority: "medium", status: "in_progress" },
      { content: "test", priority: "low", status: "completed" },
    ] });
    await update(client, sid, { sessionUpdate: "usage_update", used: 1234, size: 200000 });
    await update(client, sid, { sessionUpdate: "session_info_update", title: "   " });
    await update(client, sid, { sessionUpdate: "session_info_update", title: " Tidy the build " });
    await text(client, sid, "all done", "m2");
  },
  async ask(client, sid) {
    await ask(client, sid, "execute", "Bash");
    await text(client, sid, "asked");
  },
  async files(client, sid) {
    for (const p of ["cap.bin", "over.bin"]) {
      try {
        const r = await client.request(methods.client.fs.readTextFile, { sessionId: sid, path: p });
        log("read", { path: p, size: Buffer.byteLength(r.content) });
      } catch (e) {
        log("read", { path: p, error: String(e.message || e) });
      }
    }
    const r = await client.request(methods.client.fs.readTextFile, { sessionId: sid, path: "five.txt", line: 2, limit: 2 });
    log("read", { path: "five.txt", content: r.content });
    await client.request(methods.client.fs.writeTextFile, { sessionId: sid, path: "deep/er/new.txt", content: "made" });
    log("wrote", { path: "deep/er/new.txt" });
    await text(client, sid, "files done");
  },
  async hang(client, sid) {
    await text(client, sid, "working");
    await new Promise((resolve) => cancels.set(sid, resolve));
    return "cancelled";
  },
  async flood(client, sid) {
    // Tool calls with new IDs without end, until the turn is cancelled.
    let stopped = false;
    const cancelled = new Promise((resolve) => cancels.set(sid, () => { stopped = true; resolve(); }));
    for (let i = 0; !stopped && i < 100000; i++) {
      await tool(client, sid, true, { toolCallId: "f" + i, title: "Read " + i, kind: "read", status: "pending",
                                      rawInput: { path: "a.txt" }, ...named("Read") });
    }
    await cancelled;
    return "cancelled";
  },
  async fail() {
    throw new acp.RequestError(-32603, "the model refused");
  },
};

acp.agent({ name: "script-agent" })
  .onRequest(methods.agent.initialize, () => ({
    protocolVersion: 1,
    agentCapabilities: { loadSession: true },
    agentInfo: { name: "script-agent", version: "1.0.0" },
    authMethods: [],
  }))
  .onRequest(methods.agent.session.new, ({ params }) => {
    const sessionId = "sess-" + ++sessions;
    log("new", { sessionId, cwd: params.cwd });
    return { sessionId };
  })
  .onRequest(methods.agent.session.load, ({ params }) => {
    log("load", { sessionId: params.sessionId });
    return {};
  })
  .onNotification(methods.agent.session.cancel, ({ params }) => {
    log("cancel", { sessionId: params.sessionId });
    const resolve = cancels.get(params.sessionId);
    if (resolve) resolve();
  })
  .onRequest(methods.agent.session.prompt, async ({ params, client }) => {
    const body = params.prompt.filter((b) => b.type === "text").map((b) => b.text).join("\n");
    log("prompt", { sessionId: params.sessionId, text: body });
    const m = /SCRIPT:(\w+)/.exec(body.split("\n").pop() || "") || /SCRIPT:(\w+)/.exec(body);
    const run = scripts[m ? m[1] : "plain"] || scripts.plain;
    const stop = (await run(client, params.sessionId)) || "end_turn";
    return { stopReason: stop, usage: { inputTokens: 11, outputTokens: 7, totalTokens: 18 } };
  })
  .connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
