// Messages per second through Node-RED: an inject node starts a function
// node that sends N messages, nine function nodes pass each one on, and a
// counting function node reports when the last one arrives. The same shape
// as the pipe executer's ten-node chain.
//
//   NODE_PATH=<dir>/node_modules node nodered_bench.js [messages]

const fs = require("fs");
const os = require("os");
const path = require("path");
const http = require("http");
const RED = require("node-red");

const N = Number(process.argv[2] || 20000);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), "pipes-nodered-"));

const flow = [{ id: "tab", type: "tab", label: "bench" }];
flow.push({ id: "inj", type: "inject", z: "tab", once: true, onceDelay: 0.5, repeat: "", topic: "",
            payload: "", payloadType: "date", wires: [["f0"]] });
flow.push({ id: "f0", type: "function", z: "tab", outputs: 1, wires: [["f1"]],
            func: `global.get("started")(); for (let i = 0; i < ${N}; i++) node.send({payload: i}); return null;` });
for (let i = 1; i < 10; i++) {
  flow.push({ id: "f" + i, type: "function", z: "tab", outputs: 1, func: "return msg;",
              wires: [[i < 9 ? "f" + (i + 1) : "count"]] });
}
flow.push({ id: "count", type: "function", z: "tab", outputs: 0, wires: [],
            func: `context.n = (context.n || 0) + 1; if (context.n === ${N}) global.get("done")(); return null;` });
fs.writeFileSync(path.join(dir, "flows.json"), JSON.stringify(flow));

let t0 = 0n;
const settings = {
  userDir: dir,
  flowFile: "flows.json",
  httpAdminRoot: false,
  httpNodeRoot: false,
  logging: { console: { level: "off" } },
  functionGlobalContext: {
    started: () => { t0 = process.hrtime.bigint(); },
    done: () => {
      const ns = Number(process.hrtime.bigint() - t0);
      console.log(JSON.stringify({ messages: N, seconds: ns / 1e9, per_second: Math.round(N / (ns / 1e9)) }));
      RED.stop().then(() => {
        fs.rmSync(dir, { recursive: true, force: true });
        process.exit(0);
      });
    },
  },
};
RED.init(http.createServer(), settings);
RED.start();
