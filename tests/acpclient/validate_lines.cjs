// Checks every line of a file against the protocol's JSON schema as a
// message a client may send (request, response, notification or the
// protocol-level cancel); the params of a known method are also checked
// against that method's own record, since the generic form admits any
// params through its extension branch. Prints "<n> lines valid" or each
// failing line with its first errors, and exits 1 on any failure.
//
//   node validate_lines.cjs <node_modules dir> <lines file>
const fs = require("fs");
const path = require("path");
const [modules, file] = process.argv.slice(2).map((p) => path.resolve(p));
const Ajv2020 = require(path.join(modules, "ajv/dist/2020")).default;
const schema = JSON.parse(
  fs.readFileSync(path.join(modules, "@agentclientprotocol/sdk/schema/v1/schema.json"), "utf8"));
const clientSide = schema.anyOf.filter((s) => s.title === "Client" || s.title === "ProtocolLevel");
if (clientSide.length !== 2) throw new Error("schema layout changed");
const ajv = new Ajv2020({ strict: false, allErrors: false, validateFormats: false });
const validate = ajv.compile({ $defs: schema.$defs, anyOf: clientSide });
const byMethod = {
  "initialize": "InitializeRequest",
  "authenticate": "AuthenticateRequest",
  "session/new": "NewSessionRequest",
  "session/load": "LoadSessionRequest",
  "session/resume": "ResumeSessionRequest",
  "session/close": "CloseSessionRequest",
  "session/set_mode": "SetSessionModeRequest",
  "session/set_config_option": "SetSessionConfigOptionRequest",
  "session/prompt": "PromptRequest",
  "session/cancel": "CancelNotification",
  "$/cancel_request": "CancelRequestNotification",
};
const strict = {};
for (const [m, def] of Object.entries(byMethod)) {
  strict[m] = ajv.compile({ $defs: schema.$defs, $ref: "#/$defs/" + def });
}
let bad = 0, n = 0;
for (const line of fs.readFileSync(file, "utf8").split("\n")) {
  if (line === "") continue;
  n++;
  const msg = JSON.parse(line);
  const params = strict[msg.method];
  for (const [check, value] of [[validate, msg], [params, msg.params]]) {
    if (check && !check(value)) {
      bad++;
      console.log("INVALID " + line + "\n  " + JSON.stringify(check.errors.slice(0, 3)));
      break;
    }
  }
}
if (bad > 0) process.exit(1);
console.log(n + " lines valid");
