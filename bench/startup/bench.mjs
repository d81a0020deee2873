// Medians over repeated starts. "with window libraries" preloads the libraries of the desktop
// window (GTK 3, WebKitGTK 4.1 and everything they pull in), which is what every start cost while
// they were linked into the executable; the ratio is the gain of loading them only for the window.
import { spawn } from "node:child_process";
import { performance } from "node:perf_hooks";
import { createInterface } from "node:readline";

const [exe, dbPath] = process.argv.slice(2);
const STARTS = 40;
const WINDOW_LIBS = "libwebkit2gtk-4.1.so.0 libjavascriptcoregtk-4.1.so.0 libgtk-3.so.0 libgdk-3.so.0";

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// Start to the first output line (after writing `line`), or to the exit when `line` is null.
function once(command, args, line, env) {
  return new Promise((resolve, reject) => {
    const t0 = performance.now();
    const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ["pipe", "pipe", "ignore"] });
    child.on("error", reject);
    if (line === null) {
      child.stdin.end();
      child.on("close", () => resolve(performance.now() - t0));
      return;
    }
    const rl = createInterface({ input: child.stdout });
    rl.once("line", () => {
      const t = performance.now() - t0;
      child.stdin.end();
      child.on("close", () => resolve(t));
    });
    child.stdin.write(line + "\n");
  });
}

async function startMedian(command, args, line, env = {}) {
  await once(command, args, line, env); // warm the page cache
  const times = [];
  for (let i = 0; i < STARTS; i++) times.push(await once(command, args, line, env));
  return median(times);
}

const init = JSON.stringify({ jsonrpc: "2.0", id: 1, method: "initialize", params: {} });
const env = { VORNE_DB_PATH: dbPath };
const preload = { ...env, LD_PRELOAD: WINDOW_LIBS };

const row = (label, ours, peer, peerName) =>
  console.log(`${label.padEnd(40)} ${ours.toFixed(2).padStart(8)} ms   ${peerName.padEnd(22)} ${peer.toFixed(2).padStart(8)} ms  ratio ${(peer / ours).toFixed(2)}`);

console.log("startup: command-line modes (ratio > 1 means faster than the peer)");
const mcp = await startMedian(exe, ["--mcp-serve"], init, env);
const mcpBefore = await startMedian(exe, ["--mcp-serve"], init, preload);
const cat = await startMedian("cat", [], init);
row("--mcp-serve to initialize reply", mcp, mcpBefore, "with window libraries");
row("--mcp-serve to initialize reply", mcp, cat, "cat");
const restore = await startMedian(exe, ["--restore-db-copy"], null, env);
const restoreBefore = await startMedian(exe, ["--restore-db-copy"], null, preload);
const truth = await startMedian("true", [], null);
row("--restore-db-copy usage answer", restore, restoreBefore, "with window libraries");
row("--restore-db-copy usage answer", restore, truth, "true");
