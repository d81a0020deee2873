import { describe, it, expect, vi } from 'vitest';
import { httpTransport, nativeTransport, type EventSourceLike } from './transport';

function fakeEvents() {
  const handlers = new Map<string, Set<(e: { data?: unknown }) => void>>();
  const s: EventSourceLike & { emit(type: string, data?: string): void } = {
    readyState: 0,
    addEventListener: (t, cb) => void (handlers.get(t) ?? handlers.set(t, new Set()).get(t)!).add(cb),
    removeEventListener: (t, cb) => void handlers.get(t)?.delete(cb),
    // One message object for all listeners, as a browser's event stream dispatches it.
    emit: (t, data) => {
      const message = { data };
      handlers.get(t)?.forEach((cb) => cb(message));
    },
  };
  return s;
}

describe('http transport', () => {
  it('posts to the percent-encoded command and maps status to result or error text', async () => {
    const seen: { url: string; body: string }[] = [];
    const replies: [number, string][] = [[200, '{"a":1}'], [400, 'no pty: x'], [200, 'null']];
    const t = httpTransport({
      fetch: (async (url: string, init: RequestInit) => {
        seen.push({ url, body: String(init.body) });
        const [status, text] = replies.shift()!;
        return new Response(text, { status });
      }) as typeof fetch,
      openEvents: fakeEvents,
    });
    await expect(t.invoke('plugin:sql|load', { db: 'sqlite:vorne.db' })).resolves.toEqual({ a: 1 });
    await expect(t.invoke('davaduru_write', { ptyId: 'x', data: '' })).rejects.toBe('no pty: x');
    await expect(t.invoke('open_devtools')).resolves.toBeNull();
    expect(seen.map((s) => s.url)).toEqual(['/ipc/plugin%3Asql%7Cload', '/ipc/davaduru_write', '/ipc/open_devtools']);
    expect(seen[2].body).toBe('{}');
  });

  it('rejects with a text when the host cannot be reached', async () => {
    const t = httpTransport({
      fetch: (async () => {
        throw new TypeError('Failed to fetch');
      }) as typeof fetch,
      openEvents: fakeEvents,
    });
    await expect(t.invoke('system_stats')).rejects.toBe('Failed to fetch');
  });

  it('shares one event stream, waits until it is open and stops delivering after unlisten', async () => {
    const stream = fakeEvents();
    let opened = 0;
    const t = httpTransport({ fetch: fetch, openEvents: () => (opened++, stream) });
    const got: unknown[] = [];
    const pending = t.listen('fs:changed', (p) => got.push(p));
    const other = t.listen('ui:action', () => got.push('other'));
    stream.emit('open');
    const off = await pending;
    await other;
    stream.emit('fs:changed', '{"paths":["/a"]}');
    off();
    stream.emit('fs:changed', '{"paths":["/b"]}');
    expect(got).toEqual([{ paths: ['/a'] }]);
    expect(opened).toBe(1);
  });

  it('gives every listener each message once decoded, and the next message afresh', async () => {
    const stream = fakeEvents();
    stream.readyState = 1;
    const t = httpTransport({ fetch: fetch, openEvents: () => stream });
    const got: [string, unknown][] = [];
    await t.listen('davaduru:data', (p) => got.push(['view', p]));
    await t.listen('davaduru:data', (p) => got.push(['page', p]));
    const parse = vi.spyOn(JSON, 'parse');
    stream.emit('davaduru:data', '{"ptyId":"a","data":"x"}');
    stream.emit('davaduru:data', '{"ptyId":"a","data":"y"}');
    stream.emit('davaduru:data', '{broken');
    expect(parse).toHaveBeenCalledTimes(4);
    parse.mockRestore();
    expect(got).toEqual([
      ['view', { ptyId: 'a', data: 'x' }], ['page', { ptyId: 'a', data: 'x' }],
      ['view', { ptyId: 'a', data: 'y' }], ['page', { ptyId: 'a', data: 'y' }],
    ]);
  });
});

describe('native transport', () => {
  it('passes results through and turns every failure into a text', async () => {
    const t = nativeTransport({
      invoke: async (cmd) => {
        if (cmd === 'ok') return [1];
        if (cmd === 'err') throw new Error('refused');
        throw 'plain text';
      },
      on: () => () => {},
    });
    await expect(t.invoke('ok')).resolves.toEqual([1]);
    await expect(t.invoke('err')).rejects.toBe('refused');
    await expect(t.invoke('txt')).rejects.toBe('plain text');
  });
});
