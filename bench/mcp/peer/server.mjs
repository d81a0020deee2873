// The stdio MCP server a user would write instead of vorne-terminal --mcp-serve: the official
// TypeScript SDK's low-level server, the same tool definitions (native/resources/tools/*.json, in
// the same order), and vorne_read_note answered from the same database with the same plug-in gate,
// through one better-sqlite3 connection opened on the first call and kept for the session.
// Usage: VORNE_DB_PATH=DB node server.mjs TOOLS_DIR
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";
import Database from "better-sqlite3";

const toolsDir = process.argv[2];
const tools = readdirSync(toolsDir)
  .filter((f) => f.endsWith(".json"))
  .sort()
  .flatMap((f) => JSON.parse(readFileSync(join(toolsDir, f), "utf8")));

let db = null;
let statements = null;
function database() {
  if (!db) {
    db = new Database(process.env.VORNE_DB_PATH, { fileMustExist: true });
    db.pragma("foreign_keys = ON");
    statements = {
      pluginState: db.prepare("SELECT value FROM app_state WHERE key = 'plugins.state'").pluck(),
      note: db.prepare("SELECT id, title, kind, COALESCE(parent_id, '') AS parent_id, plaintext FROM notes WHERE id = ?"),
    };
  }
  return statements;
}

const text = (t, isError = false) => ({ content: [{ type: "text", text: t }], isError });

function readNote(args) {
  const { pluginState, note } = database();
  const state = JSON.parse(pluginState.get() ?? "null");
  if (state?.version === 1 && Array.isArray(state.disabled) && state.disabled.includes("@vorne/archives"))
    return text("error: plugin disabled: @vorne/archives", true);
  const id = String(args?.id ?? "").trim();
  if (!id) return text("error: id or title required", true);
  const row = note.get(id);
  if (!row) return text(`error: no note with id: ${id}`, true);
  return text(JSON.stringify({ id: row.id, title: row.title, kind: row.kind, parent_id: row.parent_id, body: row.plaintext }));
}

const server = new Server({ name: "sdk-peer", version: "1.0.0" }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
server.setRequestHandler(CallToolRequestSchema, async (request) => {
  if (request.params.name === "vorne_read_note") return readNote(request.params.arguments);
  return text(`error: not served by this peer: ${request.params.name}`, true);
});
await server.connect(new StdioServerTransport());
