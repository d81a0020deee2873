import { afterEach, describe, expect, it, vi } from 'vitest';
import type { monaco } from '../views/monaco';

describe('document sync', () => {
  let stop = () => {};
  afterEach(() => {
    stop();
    vi.useRealTimers();
  });

  // The client keeps its editor namespace for the page's life: each case loads it afresh.
  async function serverFake(fake: { found?: boolean; startError?: string; answers?: boolean; files?: string[] } = {}) {
    vi.resetModules();
    const { setTransport } = await import('../../../lib/transport');
    const { useProjectStore } = await import('../stores');
    const lsp = await import('./index');
    const { useLspStatus } = await import('./status');
    stop = () => {
      lsp.stopAllLsp();
      setTransport(null);
    };
    const sent: { method?: string; id?: number; params?: any }[] = [];
    const calls: string[] = [];
    const handlers = new Map<string, (p: unknown) => void>();
    setTransport({
      kind: 'http',
      invoke: async <T,>(cmd: string, args?: object) => {
        const a = args as { serverId?: string; message?: string };
        calls.push(cmd);
        if (cmd === 'lsp_probe') return (fake.found ?? true) as T;
        if (cmd === 'path_exists') return (fake.files ?? []).includes((args as { path: string }).path) as T;
        if (cmd === 'lsp_start' && fake.startError) throw new Error(fake.startError);
        if (cmd === 'lsp_send') {
          const msg = JSON.parse(a.message!);
          sent.push(msg);
          if (msg.method === 'initialize' && fake.answers !== false) {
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
    const doc = { text: 'let a = 1;', onChange: () => {} };
    const model = {
      uri: { scheme: 'file', path: '/p/a.ts' },
      getValue: () => doc.text,
      getValueLength: () => doc.text.length,
      isDisposed: () => false,
      onDidChangeContent: (cb: () => void) => (doc.onChange = cb),
      onWillDispose: () => {},
    };
    const diag = { typescript: vi.fn(), javascript: vi.fn() };
    const markersChanged = { cb: () => {} };
    const m = {
      Uri: { file: (path: string) => ({ scheme: 'file', path }) },
      editor: {
        getModels: () => [model],
        getModel: (u: { path: string }) => (u.path === model.uri.path ? model : null),
        onDidCreateModel: () => {},
        onDidChangeMarkers: (cb: () => void) => (markersChanged.cb = cb),
        getModelMarkers: vi.fn(() => []),
        setModelMarkers: vi.fn(),
      },
      typescript: {
        typescriptDefaults: { setDiagnosticsOptions: diag.typescript },
        javascriptDefaults: { setDiagnosticsOptions: diag.javascript },
      },
    } as unknown as typeof monaco;
    return { sent, calls, handlers, doc, diag, m, lsp, useLspStatus, markersChanged };
  }

  it('opens with version 1, sends one whole-text change for a burst, and switches the built-in diagnostics off and on', async () => {
    vi.useFakeTimers();
    const { sent, handlers, doc, diag, m, lsp, useLspStatus } = await serverFake();
    lsp.registerLsp(m);
    await vi.advanceTimersByTimeAsync(10);
    expect(useLspStatus.getState().servers).toEqual(['typescript']);
    expect(diag.typescript).toHaveBeenLastCalledWith({ noSemanticValidation: true, noSyntaxValidation: true, noSuggestionDiagnostics: true });
    const opens = sent.filter((x) => x.method === 'textDocument/didOpen');
    expect(opens.map((o) => [o.params.textDocument.version, o.params.textDocument.text])).toEqual([[1, 'let a = 1;']]);
    for (let i = 0; i < 10; i++) {
      doc.text += 'x';
      doc.onChange();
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
  it('a server loading its project is loading until its progress ends; without a project file it is not waited for', async () => {
    vi.useFakeTimers();
    const { handlers, m, lsp, useLspStatus, sent } = await serverFake({ files: ['/p/tsconfig.json'] });
    lsp.registerLsp(m);
    await vi.advanceTimersByTimeAsync(10);
    expect(sent.find((x) => x.method === 'initialize')?.params.capabilities.window).toEqual({ workDoneProgress: true });
    // Expected to report a load it has not begun yet: still loading.
    expect(await lsp.projectLoadState('/p/a.ts', 0)).toBe('loading');
    const progress = (kind: string) =>
      handlers.get('lsp:message')?.({ serverId: 'typescript@@/p', message: JSON.stringify({ method: '$/progress', params: { token: 't1', value: { kind } } }) });
    progress('begin');
    expect(useLspStatus.getState().servers).toEqual(['typescript (loading)']);
    const waited = lsp.projectLoadState('/p/a.ts', 20_000);
    await vi.advanceTimersByTimeAsync(1000);
    progress('end');
    await vi.advanceTimersByTimeAsync(400);
    expect(await waited).toBe('loaded');
    expect(useLspStatus.getState().servers).toEqual(['typescript']);
    // A wait that runs out says so.
    progress('begin');
    const short = lsp.projectLoadState('/p/a.ts', 1000);
    await vi.advanceTimersByTimeAsync(1200);
    expect(await short).toBe('loading');

    lsp.stopAllLsp();
    const loose = await serverFake();
    loose.lsp.registerLsp(loose.m);
    await vi.advanceTimersByTimeAsync(10);
    expect(await loose.lsp.projectLoadState('/p/a.ts', 0)).toBe('loaded');
    expect(await loose.lsp.projectLoadState('/p/other.ts', 0)).toBe('none');
  });

  it('names a server that did not start, did not answer or stopped, with its reason, and tries again in a new project session', async () => {
    // `held`: not started again when another file opens, only when the project is opened anew.
    const cases: { fake: Parameters<typeof serverFake>[0]; exit?: { reason: string }; wait?: number; shows: string; held?: boolean }[] = [
      { fake: { found: false }, shows: 'typescript did not start: typescript-language-server was not found on the search path, or does not run' },
      { fake: { startError: 'failed to spawn typescript-language-server: Permission denied' },
        shows: 'typescript did not start: failed to spawn typescript-language-server: Permission denied' },
      { fake: { answers: false }, exit: { reason: "Error: Cannot find module 'typescript' (exit status: 1)" },
        shows: "typescript did not start: Error: Cannot find module 'typescript' (exit status: 1)" },
      { fake: { answers: false }, wait: 30_000, shows: 'typescript did not answer: no reply to initialize within 30 s', held: true },
      { fake: {}, exit: { reason: 'Segmentation fault (killed by signal 11)' }, shows: 'typescript stopped: Segmentation fault (killed by signal 11)' },
      // Stopped by the native side, which names the program: the bar names the server once.
      { fake: { answers: false }, exit: { reason: 'typescript-language-server stopped: a message of 400 MB is over the 64 MB limit' },
        shows: 'typescript stopped: a message of 400 MB is over the 64 MB limit', held: true },
      { fake: {}, exit: { reason: 'typescript-language-server stopped: it sent 64 MB within 60 s, more than the editor can take' },
        shows: 'typescript stopped: it sent 64 MB within 60 s, more than the editor can take', held: true },
    ];
    for (const c of cases) {
      vi.useFakeTimers();
      const { sent, handlers, m, lsp, useLspStatus } = await serverFake(c.fake);
      const { useProjectStore } = await import('../stores');
      lsp.registerLsp(m);
      await vi.advanceTimersByTimeAsync(10);
      if (c.exit) handlers.get('lsp:exit')?.({ serverId: 'typescript@@/p', ...c.exit });
      // Until it answers `initialize` it is starting, not running.
      if (c.wait) expect(useLspStatus.getState().servers).toEqual(['typescript (starting)']);
      if (c.wait) await vi.advanceTimersByTimeAsync(c.wait);
      expect(useLspStatus.getState(), c.shows).toMatchObject({ servers: [], failures: [c.shows] });
      if (!c.held) continue;
      const inits = () => sent.filter((x) => x.method === 'initialize').length;
      lsp.lspNoteActiveFile('/p/a.ts');
      await vi.advanceTimersByTimeAsync(10);
      expect(inits()).toBe(1);
      useProjectStore.setState({ active: null });
      useProjectStore.setState({ active: { id: 'P', name: 'p', root_path: '/p', last_opened_at: 0 } });
      await vi.advanceTimersByTimeAsync(10);
      expect(inits()).toBe(2);
      expect(useLspStatus.getState().failures).toEqual([]);
      stop();
    }
  });
  it('restarts the project\'s server once its configuration settles, and gives it the open text', async () => {
    vi.useFakeTimers();
    const { sent, calls, handlers, doc, m, lsp, useLspStatus } = await serverFake();
    lsp.registerLsp(m);
    await vi.advanceTimersByTimeAsync(10);
    doc.text = 'let a = 2; // unsaved';
    doc.onChange();
    // Another project's change, then a burst of this one's, as an install makes.
    handlers.get('fs:config-changed')?.({ root: '/other' });
    for (let i = 0; i < 5; i++) {
      handlers.get('fs:config-changed')?.({ root: '/p' });
      await vi.advanceTimersByTimeAsync(lsp.CONFIG_SETTLE_MS / 2);
    }
    expect(calls.filter((c) => c === 'lsp_stop')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(lsp.CONFIG_SETTLE_MS);
    expect(calls.filter((c) => c === 'lsp_stop')).toHaveLength(1);
    expect(calls.filter((c) => c === 'lsp_start')).toHaveLength(2);
    expect(sent.filter((x) => x.method === 'initialize')).toHaveLength(2);
    const opens = sent.filter((x) => x.method === 'textDocument/didOpen');
    expect(opens.map((o) => o.params.textDocument.text)).toEqual(['let a = 1;', 'let a = 2; // unsaved']);
    expect(useLspStatus.getState().servers).toEqual(['typescript']);
  });
  it('collects the markers once for a burst of documents, not once per document', async () => {
    vi.useFakeTimers();
    const { m, lsp, markersChanged } = await serverFake();
    lsp.registerLsp(m);
    for (let i = 0; i < 20; i++) markersChanged.cb();
    expect(m.editor.getModelMarkers).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(0);
    expect(m.editor.getModelMarkers).toHaveBeenCalledTimes(1);
    markersChanged.cb();
    await vi.advanceTimersByTimeAsync(0);
    expect(m.editor.getModelMarkers).toHaveBeenCalledTimes(2);
  });
  it('sends a change still waiting for its debounce before a feature request', async () => {
    vi.useFakeTimers();
    const { sent, doc, m, lsp } = await serverFake();
    lsp.registerLsp(m);
    await vi.advanceTimersByTimeAsync(10);
    doc.text = 'const origin = { x: 1, y: 2 };\norigin.';
    doc.onChange();
    void lsp.lspRequest('/p/a.ts', 'textDocument/completion', { position: { line: 1, character: 7 } });
    await vi.advanceTimersByTimeAsync(0);
    const order = sent.filter((x) => x.method !== 'initialize' && x.method !== 'initialized');
    expect(order.map((x) => [x.method, x.params?.contentChanges?.[0]?.text])).toEqual([
      ['textDocument/didOpen', undefined],
      ['textDocument/didChange', 'const origin = { x: 1, y: 2 };\norigin.'],
      ['textDocument/completion', undefined],
    ]);
    // The debounce does not send the same text a second time.
    await vi.advanceTimersByTimeAsync(400);
    expect(sent.filter((x) => x.method === 'textDocument/didChange')).toHaveLength(1);
  });
  it('closes a document that grew huge instead of sending it, and opens it again once it is small', async () => {
    vi.useFakeTimers();
    const { sent, doc, m, lsp } = await serverFake();
    const { LARGE_TEXT_CHARS } = await import('../model/largeText');
    lsp.registerLsp(m);
    await vi.advanceTimersByTimeAsync(10);
    doc.text = 'x'.repeat(LARGE_TEXT_CHARS + 1);
    doc.onChange();
    await vi.advanceTimersByTimeAsync(400);
    doc.text += 'y';
    doc.onChange();
    await vi.advanceTimersByTimeAsync(400);
    doc.text = 'let b = 2;';
    doc.onChange();
    await vi.advanceTimersByTimeAsync(400);
    const order = sent.filter((x) => x.method !== 'initialize' && x.method !== 'initialized');
    expect(order.map((x) => [x.method, x.params.textDocument.version, x.params.textDocument.text])).toEqual([
      ['textDocument/didOpen', 1, 'let a = 1;'],
      ['textDocument/didClose', undefined, undefined],
      ['textDocument/didOpen', 1, 'let b = 2;'],
    ]);
    expect(m.editor.setModelMarkers).toHaveBeenCalledWith(expect.anything(), 'lsp', []);
  });
});
