#!/usr/bin/env node
// A loopback TLS stand-in for the OpenAI account service's token endpoint and the ChatGPT
// backend's image endpoint: it records every request and answers scripted replies.
//
// Usage: chatgpt_standin.mjs [--tls CERT KEY] --record FILE --script FILE
// Without --tls it speaks plain HTTP (the image providers' stand-in on a loopback base URL).
// The script is JSON: {PATH: [REPLY, ...]}; each request to PATH takes the next reply, the last
// one repeating. A reply: {"status": N, "json": VALUE | "text": TEXT | "image": BYTES,
// "declareLength": N, "chunked": true, "delayMs": N}. "image" answers a JSON image reply of
// exactly BYTES bytes; "declareLength" sends that Content-Length and then nothing more.
// Prints "listening PORT" once ready. Each request is appended to the record file as one JSON
// line before it is answered: {"path","host","headers":[[name,value]...],"body"}.
import fs from 'node:fs';
import http from 'node:http';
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

const taken = {};
function nextReply(path) {
  const list = script[path];
  if (!list || list.length === 0) return { status: 404, json: { error: { message: `no script for ${path}` } } };
  const i = Math.min(taken[path] ?? 0, list.length - 1);
  taken[path] = (taken[path] ?? 0) + 1;
  return list[i];
}

function imageBody(bytes) {
  const head = '{"data":[{"b64_json":"';
  const tail = '"}]}';
  return Buffer.from(head + 'A'.repeat(bytes - head.length - tail.length) + tail);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const server = tls ? https.createServer(tls) : http.createServer();
server.on('request', (req, res) => {
  res.on('error', () => {});  // a client that hangs up early is expected
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', async () => {
    const path = req.url.split('?')[0];
    const raw = req.rawHeaders;
    const headers = [];
    for (let i = 0; i < raw.length; i += 2) headers.push([raw[i], raw[i + 1]]);
    fs.appendFileSync(recordFile, JSON.stringify({ path, host: req.headers.host, headers,
                                                   body: Buffer.concat(chunks).toString('utf8') }) + '\n');
    const reply = nextReply(path);
    if (reply.delayMs) await sleep(reply.delayMs);
    const status = reply.status ?? 200;
    if (reply.declareLength !== undefined) {
      res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': String(reply.declareLength) });
      res.flushHeaders();
      return;  // the body never comes
    }
    let body;
    if (reply.image !== undefined) body = imageBody(reply.image);
    else if (reply.text !== undefined) body = Buffer.from(reply.text);
    else body = Buffer.from(JSON.stringify(reply.json ?? {}));
    const type = reply.text !== undefined ? 'text/html' : 'application/json';
    if (reply.chunked) {
      res.writeHead(status, { 'Content-Type': type });
      for (let at = 0; at < body.length; at += 1 << 20) {
        if (!res.write(body.subarray(at, at + (1 << 20)))) {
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
        if (res.destroyed) return;
      }
      res.end();
    } else {
      res.writeHead(status, { 'Content-Type': type, 'Content-Length': String(body.length) });
      res.end(body);
    }
  });
});
server.on('clientError', (err, socket) => socket.destroy());
server.listen(0, '127.0.0.1', () => process.stdout.write(`listening ${server.address().port}\n`));
