// Measures one stdio server the way an agent uses it. Peers: `cat` for the bare cost of starting a
// process and echoing one line through pipes, and the sqlite3 shell answering the plug-in state
// query that every database tool runs before its handler.
import { spawn } from "node:child_process";
import { performance } from "node:perf_hooks";
import { createInterface } from "node:readline";

const [exe, dbPath] = process.argv.slice(2);
const STARTS = 40;
const SECONDS = 2;

// A line-oriented child: send(line) resolves with the next output line.
function session(command, args, env) {
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ["pipe", "pipe", "inherit"] });
  const waiting = [];
  createInterface({ input: child.stdout }).on("line", (line) => waiting.shift()?.(line));
  return {
    send(line) {
      return new Promise((resolve) => {
        waiting.push(resolve);
        child.stdin.write(line + "\n");
      });
    },
    close() {
      child.stdin.end();
      return new Promise((resolve) => child.on("close", resolve));
    },
  };
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

async function startToFirstReply(command, args, line, env = {}) {
  const times = [];
  for (let i = 0; i < STARTS; i++) {
    const t0 = performance.now();
    const s = session(command, args, env);
    await s.send(line);
    times.push(performance.now() - t0);
    await s.close();
  }
  return median(times);
}

async function perSecond(command, args, line, env = {}) {
  const s = session(command, args, env);
  await s.send(line); // warm-up
  let count = 0;
  const until = performance.now() + SECONDS * 1000;
  while (performance.now() < until) {
    await s.send(line);
    count++;
  }
  await s.close();
  return count / SECONDS;
}

const env = { VORNE_DB_PATH: dbPath };
const init = JSON.stringify({ jsonrpc: "2.0", id: 1, method: "initialize", params: {} });
const list = JSON.stringify({ jsonrpc: "2.0", id: 2, method: "tools/list" });
// Passes the grant check and the plug-in gate (a database read) before reaching its handler.
const dbCall = JSON.stringify({
  jsonrpc: "2.0", id: 3, method: "tools/call", params: { name: "vorne_read_note", arguments: { id: "x" } },
});
const stateQuery = "SELECT value FROM app_state WHERE key = 'plugins.state' UNION ALL SELECT 'done';";

const row = (label, ours, peer, unit, higherIsBetter) => {
  const ratio = higherIsBetter ? ours / peer : peer / ours;
  console.log(`${label.padEnd(34)} ${ours.toFixed(2).padStart(10)} ${unit.padEnd(6)} peer ${peer.toFixed(2).padStart(10)}  ratio ${ratio.toFixed(3)}`);
};

console.log("mcp: vorne-terminal --mcp-serve (ratio > 1 means faster than the peer)");
row("start to initialize reply (median)", await startToFirstReply(exe, ["--mcp-serve"], init, env),
    await startToFirstReply("cat", [], init), "ms", false);
const lists = await perSecond(exe, ["--mcp-serve"], list, env);
row("tools/list per second", lists, await perSecond("cat", [], list), "/s", true);
row("database tool call per second", await perSecond(exe, ["--mcp-serve"], dbCall, env),
    await perSecond("sqlite3", ["-batch", dbPath], stateQuery), "/s", true);
