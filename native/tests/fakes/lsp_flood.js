#!/usr/bin/env node
// A language server that floods: it publishes diagnostics for DOCS documents, COUNT per message,
// round after round as fast as its output is taken, every diagnostic distinct, for SECONDS (or
// ROUNDS rounds), then a "$/flood/done" notification naming the rounds it wrote, then it waits
// for its input to close. With --huge MB it writes one message of MB megabytes instead. It
// answers `initialize` and `shutdown`, so an editor takes it for its language server; the
// documents are module_N.ts under --uri-base (a file: URI of a folder), or under file:///project/src.
// Usage: lsp_flood.js [--docs N] [--count N] [--rounds N | --seconds S] [--huge MB] [--uri-base URI]
'use strict';
const args = process.argv.slice(2);
if (args.includes('--version')) {
  process.stdout.write('lsp_flood 1.0\n');
  process.exit(0);
}
const uriAt = args.indexOf('--uri-base');
const uriBase = uriAt >= 0 ? args[uriAt + 1] : 'file:///project/src';
const opt = (name, fallback) => {
  const at = args.indexOf('--' + name);
  return at >= 0 ? Number(args[at + 1]) : fallback;
};
const docs = opt('docs', 20);
const count = opt('count', 2000);
const rounds = opt('rounds', Infinity);
const seconds = opt('seconds', Infinity);
const huge = opt('huge', 0);

const frame = (text) => {
  const body = Buffer.from(text, 'utf8');
  return Buffer.concat([Buffer.from('Content-Length: ' + body.length + '\r\n\r\n'), body]);
};
const write = (buf) => new Promise((resolve) => process.stdout.write(buf, resolve));

function diagnostics(doc, round) {
  const list = [];
  for (let i = 0; i < count; i++) {
    list.push({
      range: { start: { line: i, character: (i * 7) % 80 }, end: { line: i, character: (i * 7) % 80 + 5 } },
      severity: 1 + (i % 3),
      source: 'flood',
      message: `Round ${round}: '${doc}_${i}' is declared but its value is never read (${(round * 31 + i) % 997}).`,
    });
  }
  return JSON.stringify({
    jsonrpc: '2.0',
    method: 'textDocument/publishDiagnostics',
    params: { uri: `${uriBase}/module_${doc}.ts`, version: round, diagnostics: list },
  });
}

// Requests are answered between the flood's writes, in the order they came.
let input = Buffer.alloc(0);
const answers = [];
process.stdin.on('data', (chunk) => {
  input = Buffer.concat([input, chunk]);
  for (;;) {
    const end = input.indexOf('\r\n\r\n');
    if (end < 0) return;
    const length = Number(/Content-Length: *(\d+)/i.exec(input.subarray(0, end).toString())?.[1] ?? 0);
    if (input.length < end + 4 + length) return;
    const message = JSON.parse(input.subarray(end + 4, end + 4 + length).toString());
    input = input.subarray(end + 4 + length);
    if (message.id === undefined || typeof message.method !== 'string') continue;
    const result = message.method === 'initialize' ? { capabilities: { textDocumentSync: 1 } } : null;
    answers.push(frame(JSON.stringify({ jsonrpc: '2.0', id: message.id, result })));
    if (!flooding) setImmediate(answer);
  }
});
let flooding = true;
const answer = async () => {
  while (answers.length) await write(answers.shift());
};

(async () => {
  if (huge) {
    const head = Buffer.from('{"jsonrpc":"2.0","method":"window/logMessage","params":{"type":3,"message":"');
    const tail = Buffer.from('"}}');
    const size = huge * 1024 * 1024;
    await write(Buffer.from('Content-Length: ' + size + '\r\n\r\n'));
    await write(head);
    const chunk = Buffer.alloc(1 << 20, 'x');
    for (let left = size - head.length - tail.length; left > 0; left -= chunk.length)
      await write(left >= chunk.length ? chunk : chunk.subarray(0, left));
    await write(tail);
  } else {
    const end = Date.now() + seconds * 1000;
    let round = 0;
    for (; round < rounds && Date.now() < end; round++)
      for (let doc = 0; doc < docs; doc++) {
        await answer();
        await write(frame(diagnostics(doc, round)));
      }
    await write(frame(JSON.stringify({ jsonrpc: '2.0', method: '$/flood/done', params: { rounds: round } })));
  }
  flooding = false;
  await answer();
  process.stdin.on('end', () => setImmediate(async () => {
    await answer();
    process.exit(0);
  }));
})();
