import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LspClient, type Transport } from './client';
import { diagnosticToMarker, pathToUri, uriToPath } from './convert';
import { applyEditsToText, editsByPath } from './workspaceEdit';
import { onRequest } from './index';

function fakeTransport() {
  const sent: Record<string, unknown>[] = [];
  const handlers = new Map<string, (p: unknown) => void>();
  const io: Transport = {
    send: async (_id, message) => void sent.push(JSON.parse(message)),
    listen: async (event, h) => {
      handlers.set(event, h as (p: unknown) => void);
      return () => handlers.delete(event);
    },
  };
  const deliver = (message: unknown) => handlers.get('lsp:message')?.({ serverId: 's', message: JSON.stringify(message) });
  return { io, sent, handlers, deliver };
}

describe('language-server client', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('matches string ids, ignores junk and times out unanswered requests', async () => {
    const t = fakeTransport();
    const c = new LspClient('s', { onNotification: vi.fn(), onRequest: vi.fn(), onExit: vi.fn() }, t.io);
    await c.attach();
    const reqs = [c.request('a', {}), c.request('b', {}), c.request('c', {})];
    const hover = c.request('textDocument/hover', {}).catch((e: Error) => e.message);
    t.handlers.get('lsp:message')?.({ serverId: 's', message: '{not json' });
    t.handlers.get('lsp:message')?.({ serverId: 'other', message: JSON.stringify({ id: 1, result: 'wrong' }) });
    t.deliver({ jsonrpc: '2.0', id: '3', result: 'three' });
    t.deliver({ jsonrpc: '2.0', id: 1, error: { message: 'bad' } });
    t.deliver({ jsonrpc: '2.0', id: 2, result: 'two' });
    await expect(reqs[2]).resolves.toBe('three');
    await expect(reqs[0]).rejects.toThrow('bad');
    await expect(reqs[1]).resolves.toBe('two');
    await vi.advanceTimersByTimeAsync(8000);
    expect(await hover).toBe('LSP textDocument/hover timed out');
  });

  it('answers server requests, and an exit fails what is pending', async () => {
    const t = fakeTransport();
    const onExit = vi.fn();
    const c = new LspClient('s', {
      onNotification: vi.fn(),
      onRequest: (m) => { if (m === 'boom') throw new Error('x'); return [null, null]; },
      onExit,
    }, t.io);
    await c.attach();
    t.deliver({ jsonrpc: '2.0', id: 7, method: 'workspace/configuration', params: { items: [{}, {}] } });
    t.deliver({ jsonrpc: '2.0', id: 8, method: 'boom' });
    await vi.advanceTimersByTimeAsync(0);
    expect(t.sent).toEqual([{ jsonrpc: '2.0', id: 7, result: [null, null] }, { jsonrpc: '2.0', id: 8, result: null }]);
    const pending = c.request('x', {});
    t.handlers.get('lsp:exit')?.({ serverId: 's' });
    await expect(pending).rejects.toThrow('LSP client disposed');
    await expect(c.request('y', {})).rejects.toThrow('LSP client disposed');
    expect(onExit).toHaveBeenCalledOnce();
  });
});

describe('conversions and text edits', () => {
  it('answers the configuration request with one null per item', () => {
    expect(onRequest('workspace/configuration', { items: [{ section: 'a' }, { section: 'b' }, {}] })).toEqual([null, null, null]);
    expect(onRequest('workspace/unknown', {})).toBeNull();
  });

  it('round-trips paths with spaces and maps a diagnostic without severity to an error', () => {
    const p = '/home/a b/ü#.ts';
    expect(pathToUri(p)).toBe('file:///home/a%20b/%C3%BC%23.ts');
    expect(uriToPath(pathToUri(p))).toBe(p);
    expect(uriToPath('file:///bad%E0')).toBe('/bad%E0');
    const m = diagnosticToMarker({ range: { start: { line: 0, character: 4 }, end: { line: 0, character: 5 } }, message: 'm', code: 2322 });
    expect([m.severity, m.startLineNumber, m.startColumn, m.code]).toEqual([8, 1, 5, '2322']);
  });

  const at = (l1: number, c1: number, l2: number, c2: number, newText: string) => ({
    range: { start: { line: l1, character: c1 }, end: { line: l2, character: c2 } }, newText,
  });
  it.each([
    ['several edits in any order', 'let a = a + a;\n', [at(0, 12, 0, 13, 'b'), at(0, 4, 0, 5, 'b'), at(0, 8, 0, 9, 'b')], 'let b = b + b;\n'],
    ['CRLF lines', 'one\r\ntwo\r\n', [at(1, 0, 1, 3, 'TWO')], 'one\r\nTWO\r\n'],
    ['an insert at the end of the file', 'x\n', [at(1, 0, 1, 0, 'y\n')], 'x\ny\n'],
    ['a span across lines', 'a\nb\nc', [at(0, 1, 2, 0, '-')], 'a-c'],
  ])('applies %s', (_name, text, edits, want) => expect(applyEditsToText(text, edits)).toBe(want));

  it('collects changes and document changes per path', () => {
    const e = at(0, 0, 0, 0, 'x');
    const by = editsByPath({ changes: { 'file:///p/a.ts': [e] }, documentChanges: [{ textDocument: { uri: 'file:///p/a.ts' }, edits: [e] }, { textDocument: { uri: 'file:///p/b.ts' }, edits: [e] }] });
    expect([...by].map(([p, l]) => [p, l.length])).toEqual([['/p/a.ts', 2], ['/p/b.ts', 1]]);
  });
});
