import { describe, it, expect } from 'vitest';
import { EventStreamParser, FetchEventSource } from './eventStream';

function parse(pieces: string[]) {
  const got: [string, string][] = [];
  const retries: number[] = [];
  const p = new EventStreamParser((type, data) => got.push([type, data]), (ms) => retries.push(ms));
  for (const piece of pieces) p.feed(piece);
  return { got, retries };
}

// Every way of cutting a text into two pieces gives the same events as the whole text.
function everyCut(text: string) {
  const whole = parse([text]);
  for (let i = 1; i < text.length; i++) expect(parse([text.slice(0, i), text.slice(i)])).toEqual(whole);
  return whole;
}

describe('event stream parser', () => {
  it.each([
    ['LF', 'event: davaduru:data\ndata: {"a":1}\n\n'],
    ['CRLF', 'event: davaduru:data\r\ndata: {"a":1}\r\n\r\n'],
    ['CR', 'event: davaduru:data\rdata: {"a":1}\r\r'],
    ['no space after the colon', 'event:davaduru:data\ndata:{"a":1}\n\n'],
  ])('reads named events with %s line ends, cut anywhere', (_, text) => {
    expect(everyCut(text + text).got).toEqual([
      ['davaduru:data', '{"a":1}'],
      ['davaduru:data', '{"a":1}'],
    ]);
  });

  it('joins data lines, defaults the type, skips comments and empty events, keeps only complete ones', () => {
    const { got, retries } = everyCut(
      ': comment\ndata: one\ndata:  two\n\nevent: x\n\nid: 7\nretry: 250\ndata\n\nretry: soon\nevent: cut\ndata: lost',
    );
    expect(got).toEqual([['message', 'one\n two'], ['message', '']]);
    expect(retries).toEqual([250]);
  });

  it('carries a line of any length across many pieces', () => {
    const data = 'x'.repeat(300_000);
    const text = `event: big\ndata: ${data}\n\n`;
    const pieces: string[] = [];
    for (let i = 0; i < text.length; i += 65_536) pieces.push(text.slice(i, i + 65_536));
    expect(parse(pieces).got).toEqual([['big', data]]);
  });
});

function streamResponse(chunks: string[], { end = true } = {}) {
  const body = new ReadableStream<Uint8Array>({
    start(c) {
      for (const chunk of chunks) c.enqueue(new TextEncoder().encode(chunk));
      if (end) c.close();
    },
  });
  return new Response(body, { headers: { 'Content-Type': 'text/event-stream' } });
}

describe('fetch event source', () => {
  it('opens, gives every listener the same message, and connects again after a lost connection', async () => {
    const replies = [
      () => streamResponse(['event: a\ndata: 1\n\nevent: a\nda', 'ta: 2\n\nevent: a\ndata: cut']),
      () => Promise.reject(new TypeError('Failed to fetch')),
      () => streamResponse(['event: a\ndata: 3\n\n'], { end: false }),
    ];
    let calls = 0;
    const s = new FetchEventSource('/events', {
      fetch: (async () => replies[calls++]?.() ?? new Promise(() => {})) as unknown as typeof fetch,
      retryMs: 1,
    });
    const log: string[] = [];
    const seen = new Set<object>();
    s.addEventListener('open', () => log.push(`open ${s.readyState}`));
    s.addEventListener('error', () => log.push(`error ${s.readyState}`));
    s.addEventListener('a', (e) => (seen.add(e), log.push(`a ${e.data}`)));
    s.addEventListener('a', (e) => seen.add(e));
    await expect.poll(() => log.length).toBe(7);
    expect(log).toEqual(['open 1', 'a 1', 'a 2', 'error 0', 'error 0', 'open 1', 'a 3']);
    expect(seen.size).toBe(3);
    s.close();
    expect(s.readyState).toBe(2);
  });

  it('lets what a listener started settle before the next event, as EventSource does', async () => {
    const s = new FetchEventSource('/events', {
      fetch: (async () => streamResponse(['event: a\ndata: 1\n\nevent: b\ndata: 2\n\n'], { end: false })) as unknown as typeof fetch,
    });
    const got: string[] = [];
    s.addEventListener('a', () => void Promise.resolve().then(() => s.addEventListener('b', (e) => got.push(`b ${e.data}`))));
    await expect.poll(() => got).toEqual(['b 2']);
    s.close();
  });

  it('stops reading while its listeners are far behind, and goes on as they catch up', async () => {
    const frame = `event: a\ndata: ${'x'.repeat(1 << 20)}\n\n`;
    let pulled = 0;
    const body = new ReadableStream<Uint8Array>({
      pull(c) {
        pulled++;
        c.enqueue(new TextEncoder().encode(frame));
        if (pulled === 20) c.close();
      },
    }, { highWaterMark: 0 });
    const s = new FetchEventSource('/events', {
      fetch: (async () => new Response(body, { headers: { 'Content-Type': 'text/event-stream' } })) as unknown as typeof fetch,
    });
    let got = 0;
    let mostAhead = 0;
    s.addEventListener('a', () => (got++, (mostAhead = Math.max(mostAhead, pulled - got))));
    // Twenty megabytes to parse: on a busy machine that takes longer than poll's default second.
    await expect.poll(() => got, { timeout: 60_000 }).toBe(20);
    expect(mostAhead).toBeLessThan(8);
    s.close();
  });

  it.each([
    ['a refusal', () => new Response('Forbidden', { status: 403 })],
    ['another content type', () => new Response('{}', { headers: { 'Content-Type': 'application/json' } })],
  ])('gives up after %s', async (_, reply) => {
    let calls = 0;
    const s = new FetchEventSource('/events', {
      fetch: (async () => (calls++, reply())) as unknown as typeof fetch,
      retryMs: 1,
    });
    const errors: number[] = [];
    s.addEventListener('error', () => errors.push(s.readyState));
    await expect.poll(() => errors).toEqual([2]);
    await new Promise((r) => setTimeout(r, 20));
    expect(calls).toBe(1);
  });
});
