#!/usr/bin/env node
// The Cursor bridge: runs one agent turn through the Cursor SDK for Vorne Davaduru.
//
//   node cursor-agent.mjs               reads one JSON request on standard input and prints one
//                                       JSON object per line: {"type":"agent","agentId"}, every SDK
//                                       message as {"type":"sdk","message"}, diagnostics as
//                                       {"type":"stderr","text"}, a failure as {"type":"fatal",
//                                       "message"} and the end as {"type":"result","status"}
//   node cursor-agent.mjs --check-sdk   loads the SDK offline and prints {"ready","version"} last
//
// The SDK is loaded from the managed runtime folder named by VORNE_CURSOR_SDK_ROOT, never from
// beside this script. The API key arrives in the request only.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

/** @typedef {import('@cursor/sdk').AgentOptions} AgentOptions */
/** @typedef {import('@cursor/sdk').ToolName} ToolName */
/** @typedef {import('@cursor/sdk').McpServerConfig} McpServerConfig */
/** @typedef {import('@cursor/sdk').SDKMessage} SDKMessage */

/**
 * @typedef {object} TurnRequest
 * @property {string | null} agentId
 * @property {string[] | null} allowedTools
 * @property {string} apiKey
 * @property {string} cwd
 * @property {Record<string, {command: string, args: string[], env: Record<string, string>}>} mcpServers
 * @property {string} model
 * @property {string} prompt
 * @property {string} systemAppend
 */

/** @param {object} line */
function emit(line) {
  process.stdout.write(JSON.stringify(line) + '\n');
}

/** @returns {Promise<{sdk: typeof import('@cursor/sdk'), version: string}>} */
async function loadSdk() {
  const root = process.env.VORNE_CURSOR_SDK_ROOT;
  if (!root) throw new Error('VORNE_CURSOR_SDK_ROOT is not set');
  const require = createRequire(join(root, 'package.json'));
  // The package does not export its manifest; it lies where the runtime's npm put it.
  /** @type {{version: string}} */
  const manifest = JSON.parse(readFileSync(join(root, 'node_modules', '@cursor', 'sdk', 'package.json'), 'utf8'));
  // Resolved as CommonJS, whose exports Node hands over as the default export.
  const loaded = await import(pathToFileURL(require.resolve('@cursor/sdk')).href);
  /** @type {typeof import('@cursor/sdk')} */
  const sdk = loaded.Agent ? loaded : loaded.default;
  return { sdk, version: manifest.version };
}

async function checkSdk() {
  try {
    const { sdk, version } = await loadSdk();
    emit({ ready: typeof sdk.Agent?.create === 'function', version });
  } catch (error) {
    process.stderr.write(`cursor-agent: ${describe(error)}\n`);
    emit({ ready: false, version: null });
  }
}

/** @param {unknown} error */
function describe(error) {
  if (error instanceof Error) return error.message || error.name;
  return String(error);
}

/** @returns {Promise<string>} */
async function readStdin() {
  /** @type {Buffer[]} */
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(/** @type {Buffer} */ (chunk));
  return Buffer.concat(chunks).toString('utf8');
}

// The workstation's grants as the SDK's tool names; our MCP tools all come through "mcp".
/** @type {Record<string, ToolName[]>} */
const GRANT_TOOLS = {
  Read: ['read', 'ls'],
  Grep: ['grep'],
  Glob: ['glob', 'ls'],
  Bash: ['shell'],
  Edit: ['edit'],
  Write: ['edit'],
  WebFetch: ['webFetch'],
  WebSearch: ['webSearch'],
};

/**
 * @param {string[] | null} grants
 * @returns {ToolName[] | undefined}
 */
function toolsFor(grants) {
  if (grants === null) return undefined;
  /** @type {Set<ToolName>} */
  const tools = new Set();
  for (const grant of grants) {
    if (grant.startsWith('vorne_') || grant.startsWith('mcp__vorne')) tools.add('mcp');
    for (const tool of GRANT_TOOLS[grant] ?? []) tools.add(tool);
  }
  return [...tools];
}

/** @param {TurnRequest} request */
function promptOf(request) {
  const append = request.systemAppend.trim();
  return append ? `[System instructions]\n${append}\n\n${request.prompt}` : request.prompt;
}

/** @param {TurnRequest} request */
function optionsOf(request) {
  /** @type {Record<string, McpServerConfig>} */
  const mcpServers = {};
  for (const [name, server] of Object.entries(request.mcpServers)) {
    mcpServers[name] = { type: 'stdio', command: server.command, args: server.args, env: server.env };
  }
  /** @type {AgentOptions} */
  const options = {
    apiKey: request.apiKey,
    model: { id: request.model },
    local: { cwd: request.cwd },
    mcpServers,
  };
  const tools = toolsFor(request.allowedTools);
  if (tools) options.tools = tools;
  return options;
}

async function runTurn() {
  /** @type {TurnRequest} */
  let request;
  try {
    request = JSON.parse(await readStdin());
  } catch (error) {
    emit({ type: 'fatal', message: `unreadable request: ${describe(error)}` });
    process.exitCode = 1;
    return;
  }
  // The SDK's own warnings reach the chat as diagnostics, not as stray output.
  console.warn = (...args) => emit({ type: 'stderr', text: args.map(String).join(' ') });
  try {
    const { sdk } = await loadSdk();
    const options = optionsOf(request);
    const agent = request.agentId
      ? await sdk.Agent.resume(request.agentId, options)
      : await sdk.Agent.create(options);
    emit({ type: 'agent', agentId: agent.agentId });
    const run = await agent.send(promptOf(request));
    for await (const message of run.stream()) emit({ type: 'sdk', message });
    const result = await run.wait();
    emit({ type: 'result', status: result.status });
    agent.close();
  } catch (error) {
    emit({ type: 'fatal', message: describe(error) });
    process.exitCode = 1;
  }
}

if (process.argv.includes('--check-sdk')) {
  await checkSdk();
} else {
  await runTurn();
}
// The SDK may keep timers or connections open; once everything is written the bridge is done.
await new Promise((resolve) => process.stdout.write('', () => resolve(undefined)));
process.exit(process.exitCode ?? 0);
