#!/usr/bin/env node
// A loopback TLS stand-in for the GitHub, GitLab, npm and PyPI APIs: it records every request
// and answers from a script.
//
// Usage: scanlark_standin.mjs --tls CERT KEY --record FILE --script FILE
// The script is JSON: {"HOST" + TARGET: REPLY}, TARGET being the request line's target as sent
// (path and query, still percent-encoded). A reply: {"status": N, "json": VALUE | "text": TEXT,
// "headers": {NAME: VALUE}, "delayMs": N, "declareLength": N, "endless": true}. "declareLength"
// sends that Content-Length and then nothing; "endless" streams a body that never ends. A target
// without a script gets 404 {"message":"Not Found"}.
// Prints "listening PORT" once ready. Each request is appended to the record file as one JSON
// line before it is answered: {"host","target","headers":[[name,value]...]}.
import fs from 'node:fs';
import https from 'node:https';

const args = process.argv.slice(2);
let tls = null;
let recordFile = null;
let script = {};
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--tls') tls = { cert: fs.readFileSync(args[++i]), key: fs.readFileSync(args[++i]) };
  else if (args[i] === '--record') recordFile = args[++i];
  else if (args[i] === '--script') script = JSON.parse(fs.readFileSync(args[++i], 'utf8'));
  else {
    process.stderr.write(`unknown argument ${args[i]}\n`);
    process.exit(2);
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const server = https.createServer(tls);
server.on('request', async (req, res) => {
  res.on('error', () => {});  // a client that hangs up early is expected
  const host = (req.headers.host ?? '').replace(/:443$/, '');
  const raw = req.rawHeaders;
  const headers = [];
  for (let i = 0; i < raw.length; i += 2) headers.push([raw[i], raw[i + 1]]);
  fs.appendFileSync(recordFile, JSON.stringify({ host, target: req.url, headers }) + '\n');
  const reply = script[host + req.url] ?? { status: 404, json: { message: 'Not Found' } };
  if (reply.delayMs) await sleep(reply.delayMs);
  const status = reply.status ?? 200;
  const extra = reply.headers ?? {};
  if (reply.declareLength !== undefined) {
    res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': String(reply.declareLength), ...extra });
    res.flushHeaders();
    return;  // the body never comes
  }
  if (reply.endless) {
    res.writeHead(status, { 'Content-Type': 'application/json', ...extra });
    const chunk = Buffer.alloc(1 << 16, 0x20);
    res.write('[');
    while (!res.destroyed) {
      if (!res.write(chunk)) {
        await new Promise((r) => {
          const done = () => {
            res.off('drain', done);
            res.off('close', done);
            r();
          };
          res.on('drain', done);
          res.on('close', done);
        });
      }
    }
    return;
  }
  const body = Buffer.from(reply.text !== undefined ? reply.text : JSON.stringify(reply.json ?? {}));
  const type = reply.text !== undefined ? 'text/plain' : 'application/json';
  res.writeHead(status, { 'Content-Type': type, 'Content-Length': String(body.length), ...extra });
  res.end(body);
});
server.on('clientError', (err, socket) => socket.destroy());
server.listen(0, '127.0.0.1', () => process.stdout.write(`listening ${server.address().port}\n`));
