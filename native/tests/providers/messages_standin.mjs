#!/usr/bin/env node
// A loopback stand-in for the Messages API that answers every message with one text, for the
// claude command-line tool itself:
//   POST /v1/messages               the text, streamed when the body asks for it, else one JSON
//   POST /v1/messages/count_tokens  a token count
//   anything else                   404
// Usage: messages_standin.mjs TEXT RECORD_FILE. Prints "listening PORT" once ready; each request
// is appended to RECORD_FILE as one JSON line {"method","path","apiKey","body"} before it is
// answered (apiKey: the x-api-key header, or null).
import fs from 'node:fs';
import http from 'node:http';

const [text, recordFile] = process.argv.slice(2);

function message(model) {
  return {
    id: 'msg_standin',
    type: 'message',
    role: 'assistant',
    model,
    content: [{ type: 'text', text }],
    stop_reason: 'end_turn',
    stop_sequence: null,
    usage: { input_tokens: 20, output_tokens: 10 },
  };
}

function events(model) {
  const half = Math.floor(text.length / 2);
  const start = { ...message(model), content: [], stop_reason: null, usage: { input_tokens: 20, output_tokens: 1 } };
  return [
    ['message_start', { type: 'message_start', message: start }],
    ['content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }],
    ['content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: text.slice(0, half) } }],
    ['content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: text.slice(half) } }],
    ['content_block_stop', { type: 'content_block_stop', index: 0 }],
    ['message_delta', { type: 'message_delta', delta: { stop_reason: 'end_turn', stop_sequence: null }, usage: { output_tokens: 10 } }],
    ['message_stop', { type: 'message_stop' }],
  ];
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const raw = Buffer.concat(chunks).toString('utf8');
    let body = null;
    try {
      body = JSON.parse(raw);
    } catch {
      body = raw;
    }
    const path = req.url.split('?')[0];
    fs.appendFileSync(recordFile, JSON.stringify({ method: req.method, path, apiKey: req.headers['x-api-key'] ?? null, body }) + '\n');
    if (req.method === 'POST' && path === '/v1/messages/count_tokens') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ input_tokens: 20 }));
    } else if (req.method === 'POST' && path === '/v1/messages') {
      const model = (body && body.model) || 'claude-standin';
      if (body && body.stream) {
        res.writeHead(200, { 'content-type': 'text/event-stream' });
        for (const [name, data] of events(model)) res.write(`event: ${name}\ndata: ${JSON.stringify(data)}\n\n`);
        res.end();
      } else {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify(message(model)));
      }
    } else {
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ type: 'error', error: { type: 'not_found_error', message: 'not found' } }));
    }
  });
});
server.listen(0, '127.0.0.1', () => console.log(`listening ${server.address().port}`));
