// Measures stdio MCP servers the way an agent uses them: start to the initialize reply, then
// tools/list and a database tool call in one session each, as calls per second and median latency.
// Peers: the same tools served by the official TypeScript SDK on Node (the server a user would
// write instead), `cat` for the bare cost of a process echoing one line through pipes, and the
// sqlite3 shell answering the plug-in state query that every database tool runs first.
// Every ratio is the peer's time over ours (above 1 means we are faster); memory likewise.
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { performance } from "node:perf_hooks";
import { createInterface } from "node:readline";

const [exe, dbPath, peerServer, toolsDir] = process.argv.slice(2);
const STARTS = 40;
const SECONDS = 2;

// A line-oriented child: send(line) resolves with the next output line.
function session(server) {
  const child = spawn(server.command, server.args, {
    env: { ...process.env, ...server.env },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const waiting = [];
  createInterface({ input: child.stdout }).on("line", (line) => waiting.shift()?.(line));
  return {
    pid: child.pid,
    send(line) {
      return new Promise((resolve) => {
        waiting.push(resolve);
        child.stdin.write(line + "\n");
      });
    },
    notify(line) {
      child.stdin.write(line + "\n");
    },
    close() {
      child.stdin.end();
      return new Promise((resolve) => child.on("close", resolve));
    },
  };
}

const message = (id, method, params) => JSON.stringify({ jsonrpc: "2.0", id, method, ...(params && { params }) });
const init = message(1, "initialize", {
  protocolVersion: "2024-11-05",
  capabilities: {},
  clientInfo: { name: "vorne-bench", version: "1.0.0" },
});
const initialized = JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" });
const list = message(2, "tools/list");
// Passes the grant check and the plug-in gate (a database read) before its handler reads the note.
const dbCall = message(3, "tools/call", { name: "vorne_read_note", arguments: { id: "x" } });
const stateQuery = "SELECT value FROM app_state WHERE key = 'plugins.state' UNION ALL SELECT 'done';";

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function peakRssMiB(pid) {
  const line = readFileSync(`/proc/${pid}/status`, "utf8").split("\n").find((l) => l.startsWith("VmHWM:"));
  return Number.parseInt(line.slice(6), 10) / 1024;
}

async function startToFirstReply(server) {
  const times = [];
  for (let i = 0; i <= STARTS; i++) {
    const t0 = performance.now();
    const s = session(server);
    await s.send(init);
    if (i > 0) times.push(performance.now() - t0); // the first start warms the page cache
    await s.close();
  }
  return median(times);
}

// One session: the handshake an MCP client makes, a warm-up, then `line` for SECONDS.
async function calls(server, line) {
  const s = session(server);
  if (server.mcp) {
    await s.send(init);
    s.notify(initialized);
  }
  for (let i = 0; i < 20; i++) await s.send(line);
  const times = [];
  const until = performance.now() + SECONDS * 1000;
  while (performance.now() < until) {
    const t0 = performance.now();
    await s.send(line);
    times.push(performance.now() - t0);
  }
  const rss = peakRssMiB(s.pid);
  await s.close();
  return { perSecond: times.length / SECONDS, median: median(times), rss };
}

const env = { VORNE_DB_PATH: dbPath };
const ours = { command: exe, args: ["--mcp-serve"], env, mcp: true };
const sdk = { command: process.execPath, args: [peerServer, toolsDir], env, mcp: true };
const cat = { command: "cat", args: [] };
const shell = { command: "sqlite3", args: ["-batch", dbPath] };

const row = (label, unit, our, peerName, peer, ratio, goal) =>
  console.log(
    `${label.padEnd(34)} ${our.toFixed(2).padStart(9)} ${unit.padEnd(4)} ${peerName.padEnd(14)} ${peer.toFixed(2).padStart(9)} ${unit.padEnd(4)}` +
      ` ratio ${ratio.toFixed(2)}${goal ? ` (goal >= ${goal})` : ""}`,
  );
const rates = (label, our, peerName, peer, goal) => {
  row(`${label} per second`, "/s", our.perSecond, peerName, peer.perSecond, our.perSecond / peer.perSecond, goal);
  row(`${label} median latency`, "ms", our.median, peerName, peer.median, peer.median / our.median);
};

console.log(`mcp: vorne-terminal --mcp-serve; "SDK server" is @modelcontextprotocol/sdk on Node ${process.versions.node}`);
console.log("(ratio: the peer's time over ours, above 1 means faster than the peer; memory likewise)");
const start = await startToFirstReply(ours);
const startSdk = await startToFirstReply(sdk);
row("start to initialize reply (median)", "ms", start, "SDK server", startSdk, startSdk / start, 8);
const startCat = await startToFirstReply(cat);
row("start to initialize reply (median)", "ms", start, "cat", startCat, startCat / start);
const lists = await calls(ours, list);
const listsSdk = await calls(sdk, list);
rates("tools/list", lists, "SDK server", listsSdk, 1.0);
rates("tools/list", lists, "cat", await calls(cat, list));
const reads = await calls(ours, dbCall);
const readsSdk = await calls(sdk, dbCall);
rates("database tool call", reads, "SDK server", readsSdk, 1.0);
rates("database tool call", reads, "sqlite3 shell", await calls(shell, stateQuery));
const rss = Math.max(lists.rss, reads.rss);
const rssSdk = Math.max(listsSdk.rss, readsSdk.rss);
row("peak resident memory", "MiB", rss, "SDK server", rssSdk, rssSdk / rss);
