import { afterEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../../lib/transport';
import { useProjectStore } from '../stores';
import type { monaco } from '../views/monaco';
import { registerLsp, stopAllLsp } from './index';
import { useLspStatus } from './status';

describe('document sync', () => {
  afterEach(() => {
    stopAllLsp();
    setTransport(null);
    vi.useRealTimers();
  });

  it('opens with version 1, sends one whole-text change for a burst, and switches the built-in diagnostics off and on', async () => {
    vi.useFakeTimers();
    const sent: { method?: string; id?: number; params?: any }[] = [];
    const handlers = new Map<string, (p: unknown) => void>();
    setTransport({
      kind: 'http',
      invoke: async <T,>(cmd: string, args?: object) => {
        const a = args as { serverId?: string; message?: string };
        if (cmd === 'lsp_probe') return true as T;
        if (cmd === 'lsp_send') {
          const msg = JSON.parse(a.message!);
          sent.push(msg);
          if (msg.method === 'initialize') {
            queueMicrotask(() => handlers.get('lsp:message')?.({ serverId: a.serverId, message: JSON.stringify({ id: msg.id, result: {} }) }));
          }
        }
        return null as T;
      },
      listen: async (event, h) => {
        handlers.set(event, h as (p: unknown) => void);
        return () => handlers.delete(event);
      },
    });
    useProjectStore.setState({ active: { id: 'P', name: 'p', root_path: '/p', last_opened_at: 0 } });
    let text = 'let a = 1;';
    let onChange = () => {};
    const model = {
      uri: { scheme: 'file', path: '/p/a.ts' },
      getValue: () => text,
      isDisposed: () => false,
      onDidChangeContent: (cb: () => void) => (onChange = cb),
      onWillDispose: () => {},
    };
    const diag = { typescript: vi.fn(), javascript: vi.fn() };
    const m = {
      editor: { getModels: () => [model], onDidCreateModel: () => {}, onDidChangeMarkers: () => {}, setModelMarkers: () => {} },
      typescript: {
        typescriptDefaults: { setDiagnosticsOptions: diag.typescript },
        javascriptDefaults: { setDiagnosticsOptions: diag.javascript },
      },
    } as unknown as typeof monaco;
    registerLsp(m);
    await vi.advanceTimersByTimeAsync(10);
    expect(useLspStatus.getState().servers).toEqual(['typescript']);
    expect(diag.typescript).toHaveBeenLastCalledWith({ noSemanticValidation: true, noSyntaxValidation: true, noSuggestionDiagnostics: true });
    const opens = sent.filter((x) => x.method === 'textDocument/didOpen');
    expect(opens.map((o) => [o.params.textDocument.version, o.params.textDocument.text])).toEqual([[1, 'let a = 1;']]);
    for (let i = 0; i < 10; i++) {
      text += 'x';
      onChange();
      await vi.advanceTimersByTimeAsync(20);
    }
    await vi.advanceTimersByTimeAsync(300);
    const changes = sent.filter((x) => x.method === 'textDocument/didChange');
    expect(changes.map((c) => [c.params.textDocument.version, c.params.contentChanges[0].text])).toEqual([[2, `let a = 1;${'x'.repeat(10)}`]]);
    // The server dies: its session ends and the built-in diagnostics come back.
    handlers.get('lsp:exit')?.({ serverId: 'typescript@@/p' });
    expect(useLspStatus.getState().servers).toEqual([]);
    expect(diag.typescript).toHaveBeenLastCalledWith({ noSemanticValidation: true, noSyntaxValidation: false, noSuggestionDiagnostics: false });
  });
});
