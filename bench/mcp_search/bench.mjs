// Per-call latency of vorne_search_archive against the same FTS5 statement in the sqlite3 shell.
// Both peers are long-running processes fed one request at a time over pipes, so the numbers are
// the cost of one search, not of starting a process.
import { spawn } from "node:child_process";
import { performance } from "node:perf_hooks";
import { createInterface } from "node:readline";

const [exe, dbPath] = process.argv.slice(2);
const ROUNDS = 300;
const QUERIES = ["garden plan", "e-mail team", "week 12", "kit", "review item 4242"];

function session(command, args, env) {
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ["pipe", "pipe", "inherit"] });
  const waiting = [];
  createInterface({ input: child.stdout }).on("line", (line) => waiting[0]?.(line));
  return {
    // Sends text and resolves once `done(line)` accepts an output line.
    ask(text, done) {
      return new Promise((resolve) => {
        waiting.push((line) => {
          if (done(line)) {
            waiting.shift();
            resolve();
          }
        });
        child.stdin.write(text);
      });
    },
    close() {
      child.stdin.end();
      return new Promise((resolve) => child.on("close", resolve));
    },
  };
}

// The FTS5 text the tool builds: each word a quoted prefix term.
const match = (q) => q.trim().split(/\s+/).map((w) => `"${w.replaceAll('"', '""')}"*`).join(" ");
const sql = (q) =>
  "SELECT s.entity_id, s.entity_type, s.title, snippet(search_index, 3, '[', ']', '...', 16), n.kind " +
  "FROM search_index s LEFT JOIN notes n ON n.id = s.entity_id AND s.entity_type = 'note' " +
  `WHERE search_index MATCH '${match(q).replaceAll("'", "''")}' ORDER BY rank LIMIT 10;\nSELECT 'done';\n`;

// Both sessions answer the same query one after the other, which of them goes first
// alternating, so a machine busy with other work slows both alike.
async function measure(ours, peer) {
  for (const q of QUERIES) {
    await ours(q); // warm-up
    await peer(q);
  }
  const times = { ours: [], peer: [] };
  const byQuery = new Map(QUERIES.map((q) => [q, { ours: [], peer: [] }]));
  const timed = async (key, run, q) => {
    const t0 = performance.now();
    await run(q);
    const t = performance.now() - t0;
    times[key].push(t);
    byQuery.get(q)[key].push(t);
  };
  for (let i = 0; i < ROUNDS; i++) {
    const q = QUERIES[i % QUERIES.length];
    if (i % 2) {
      await timed("ours", ours, q);
      await timed("peer", peer, q);
    } else {
      await timed("peer", peer, q);
      await timed("ours", ours, q);
    }
  }
  const stats = (list) => {
    const sorted = [...list].sort((a, b) => a - b);
    return { median: sorted[Math.floor(sorted.length / 2)], p99: sorted[Math.floor(sorted.length * 0.99)] };
  };
  return { ours: stats(times.ours), peer: stats(times.peer),
           queries: [...byQuery].map(([q, t]) => [q, stats(t.ours).median, stats(t.peer).median]) };
}

const server = session(exe, ["--mcp-serve"], { VORNE_DB_PATH: dbPath });
const shell = session("sqlite3", ["-batch", dbPath]);
let id = 0;
const result = await measure(
  (query) =>
    server.ask(JSON.stringify({ jsonrpc: "2.0", id: ++id, method: "tools/call", params: { name: "vorne_search_archive", arguments: { query } } }) + "\n",
               () => true),
  (query) => shell.ask(sql(query), (line) => line === "done"));
await server.close();
await shell.close();
const ours = result.ours;
const peer = result.peer;

console.log("mcp_search: vorne_search_archive over 100,000 notes vs the sqlite3 shell (ratio: the peer's time over ours, above 1 means faster than the peer)");
for (const key of ["median", "p99"]) {
  const goal = key === "median" ? " (goal >= 0.91, within 1.1 times)" : "";
  console.log(`${`per call, ${key}`.padEnd(22)} ${ours[key].toFixed(3).padStart(9)} ms  peer ${peer[key].toFixed(3).padStart(9)} ms  ratio ${(peer[key] / ours[key]).toFixed(3)}${goal}`);
}
for (const [q, o, p] of result.queries) {
  console.log(`${`  "${q}", median`.padEnd(22)} ${o.toFixed(3).padStart(9)} ms  peer ${p.toFixed(3).padStart(9)} ms  ratio ${(p / o).toFixed(3)}`);
}
