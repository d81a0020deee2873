#!/usr/bin/env node
// A stand-in language server speaking Content-Length framing on stdio, byte-exact.
// Every frame it receives is answered with {"header": <raw header>, "body": <body>}, except
// bodies that are JSON commands:
//   {"method":"raw","params":{"chunks":[<base64>...],"delayMs":N}} writes the chunks as they
//     are, one write each, N ms apart (for framing tests);
//   {"method":"stderr","params":{"text":T}} writes T to standard error;
//   {"method":"exit","params":{"code":C}} exits with C.
// When LSP_FAKE_LOG is set, the process appends its pid to that file at start.
'use strict';
const fs = require('fs');

if (process.env.LSP_FAKE_LOG) fs.appendFileSync(process.env.LSP_FAKE_LOG, process.pid + '\n');

function send(text) {
  const body = Buffer.from(text, 'utf8');
  process.stdout.write(Buffer.concat([Buffer.from('Content-Length: ' + body.length + '\r\n\r\n'), body]));
}

async function handle(header, body) {
  let msg = null;
  try {
    msg = JSON.parse(body.toString('utf8'));
  } catch (_) {}
  if (msg && msg.method === 'raw') {
    for (const c of msg.params.chunks) {
      await new Promise((resolve) => process.stdout.write(Buffer.from(c, 'base64'), resolve));
      await new Promise((resolve) => setTimeout(resolve, msg.params.delayMs || 0));
    }
  } else if (msg && msg.method === 'stderr') {
    process.stderr.write(msg.params.text);
  } else if (msg && msg.method === 'exit') {
    process.exit(msg.params.code);
  } else {
    send(JSON.stringify({ header: header.toString('utf8'), body: body.toString('utf8') }));
  }
}

let buf = Buffer.alloc(0);
let queue = Promise.resolve();
process.stdin.on('data', (data) => {
  buf = Buffer.concat([buf, data]);
  for (;;) {
    const end = buf.indexOf('\r\n\r\n');
    if (end < 0) return;
    const header = buf.subarray(0, end);
    const m = /Content-Length: (\d+)/.exec(header.toString('latin1'));
    const len = m ? parseInt(m[1], 10) : 0;
    if (buf.length < end + 4 + len) return;
    const body = buf.subarray(end + 4, end + 4 + len);
    buf = buf.subarray(end + 4 + len);
    queue = queue.then(() => handle(header, body));
  }
});
process.stdin.on('end', () => queue.then(() => process.exit(0)));
