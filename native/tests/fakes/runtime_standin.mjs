#!/usr/bin/env node
// A loopback model provider that answers each POST with the next entry of a script, for chat
// turns of several rounds. The script is a JSON array of answers; the last one repeats:
//   {"status": 200, "fixture": "NAME"}   a file of tests/fixtures/providers/runtime
//   {"status": 401, "body": "text"}      a literal body
//   "stall": true                        write the body, then keep the connection open
//   "chunk": N                           write the body N bytes at a time, 20 ms apart
//   "pauseAt": N, "resumeFile": PATH      after N body bytes, wait until PATH exists
//
// Usage: runtime_standin.mjs --script FILE --record FILE [--tls CERT KEY]
// Prints "listening PORT" once ready. Each request is appended to the record file as one JSON
// line {"kind":"request","method","path","headers":[[name,value]...],"body"} before it is
// answered, and each closed connection as {"kind":"close"}.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const fixtures = path.join(here, '..', 'fixtures', 'providers', 'runtime');

const args = process.argv.slice(2);
let tls = null;
let script = [];
let recordFile = null;
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--tls') tls = { cert: fs.readFileSync(args[++i]), key: fs.readFileSync(args[++i]) };
  else if (args[i] === '--script') script = JSON.parse(fs.readFileSync(args[++i], 'utf8'));
  else if (args[i] === '--record') recordFile = args[++i];
}

const record = (entry) => fs.appendFileSync(recordFile, JSON.stringify(entry) + '\n');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
let served = 0;

async function handle(req, res) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const headers = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  record({ kind: 'request', method: req.method, path: req.url, headers, body: Buffer.concat(chunks).toString('utf8') });
  const entry = script[Math.min(served++, script.length - 1)] || { status: 404, body: '' };
  const body = entry.fixture ? fs.readFileSync(path.join(fixtures, entry.fixture)) : Buffer.from(entry.body || '');
  res.writeHead(entry.status || 200, { 'Content-Type': 'text/event-stream' });
  res.flushHeaders();
  const step = entry.chunk || body.length || 1;
  const pauseAt = entry.pauseAt ?? -1;
  for (let at = 0; at < body.length; ) {
    const end = pauseAt > at ? Math.min(at + step, pauseAt) : at + step;
    res.write(body.subarray(at, end));
    at = end;
    if (entry.chunk) await sleep(20);
    if (at === pauseAt) while (!fs.existsSync(entry.resumeFile)) await sleep(20);
  }
  if (entry.stall) return;
  res.end();
}

const server = tls ? https.createServer(tls) : http.createServer();
server.on(tls ? 'secureConnection' : 'connection', (socket) => socket.on('close', () => record({ kind: 'close' })));
server.on('request', (req, res) => handle(req, res).catch(() => req.socket.destroy()));
server.listen(0, '127.0.0.1', () => process.stdout.write(`listening ${server.address().port}\n`));
