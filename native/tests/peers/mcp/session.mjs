// One MCP session against `EXE --mcp-serve` through the official SDK client.
// Usage: node session.mjs EXE [CALLS_JSON]   where CALLS_JSON is [{"name": ..., "arguments": ...}, ...]
// Prints one JSON object: the server's identity, its answer to ping, the listed tool names, every input schema that ajv
// could not compile, and the text and isError of each call.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import Ajv from "ajv";

const [exe, callsJson = "[]"] = process.argv.slice(2);
const calls = JSON.parse(callsJson);

const transport = new StdioClientTransport({
  command: exe,
  args: ["--mcp-serve"],
  env: { ...process.env },
  stderr: "pipe",
});
let serverStderr = "";
transport.stderr?.on("data", (chunk) => (serverStderr += chunk));

const client = new Client({ name: "vorne-peer-test", version: "1.0.0" });
const report = {};
try {
  await client.connect(transport);
  report.server = client.getServerVersion();
  report.capabilities = client.getServerCapabilities();
  report.ping = await client.ping();

  const { tools } = await client.listTools();
  report.tools = tools.map((t) => t.name);
  const ajv = new Ajv({ strict: true, allErrors: true });
  report.schemaErrors = [];
  for (const tool of tools) {
    try {
      ajv.compile(tool.inputSchema);
    } catch (e) {
      report.schemaErrors.push(`${tool.name}: ${e.message}`);
    }
  }

  report.calls = [];
  for (const call of calls) {
    const result = await client.callTool({ name: call.name, arguments: call.arguments ?? {} });
    report.calls.push({
      name: call.name,
      isError: result.isError === true,
      text: result.content.map((c) => c.text).join(""),
    });
  }
  await client.close();
} catch (e) {
  report.failure = String(e && e.message ? e.message : e);
}
report.serverStderr = serverStderr;
process.stdout.write(JSON.stringify(report) + "\n");
process.exit(report.failure ? 1 : 0);
