// The language-server client: one server per kind and project root, started on demand for the
// editor's models, kept in sync with them, and stopped with the project or the plug-in.
import { nativeCommands } from '../../../lib/commands.generated';
import { listen } from '../../../lib/transport';
import { isLargeText } from '../model/largeText';
import { isUnder } from '../model/paths';
import { useProjectStore } from '../stores';
import type { monaco } from '../views/monaco';
import { LspClient, LspTimeout } from './client';
import {
  diagnosticToMarker, kindOf, lspLanguageOf, pathToUri, SERVER_KINDS, serverIdOf, uriToPath, type LspDiagnostic, type ServerKind,
} from './convert';
import { useLspStatus, useMarkers } from './status';
import { applyWorkspaceEdit, type WorkspaceEdit } from './workspaceEdit';

export { pathToUri, useLspStatus };

export const CHANGE_DEBOUNCE_MS = 300;
/** A server that has not answered `initialize` by then is taken for hung and stopped. */
export const INITIALIZE_TIMEOUT_MS = 30_000;
/** An install touches its configuration many times: servers restart once it has been quiet this long. */
export const CONFIG_SETTLE_MS = 1500;

interface Session {
  kind: ServerKind;
  client: LspClient;
  root: string;
  initialized: boolean;
  ready: Promise<void>;
  docs: Map<string, number>;
  /** Work the server reported begun and not yet ended (loading the project, analysing). */
  progress: Set<string>;
  /** The server reported the end of some work: it reports its loads, and has finished one. */
  loadedOnce: boolean;
  startedAt: number;
}

/**
 * How long a server that is expected to report loading its project may take before it has said
 * anything: past this, answers are taken as they come.
 */
export const LOAD_EXPECT_MS = 120_000;

const sessions = new Map<string, Session>();
const probes = new Map<string, Promise<boolean>>();
const starting = new Map<string, Promise<Session | null>>();
const changeTimers = new Map<string, ReturnType<typeof setTimeout>>();
let generation = 0;
let M: typeof monaco | null = null;

export const editorNamespace = () => M;

/** Why a server of an id did not start, did not answer or stopped; shown while its project is. */
const failures = new Map<string, { text: string; startFailed: boolean }>();

const activeRoot = () => useProjectStore.getState().active?.root_path ?? null;
const rootOf = (id: string) => id.slice(id.indexOf('@@') + 2);
const publishStatus = () =>
  useLspStatus.setState({
    // One that has not yet answered `initialize` is not yet running, and does not read as such.
    servers: [...sessions.values()].map((s) => (!s.initialized ? `${s.kind} (starting)` : s.progress.size ? `${s.kind} (loading)` : s.kind)),
    failures: [...failures].filter(([id]) => rootOf(id) === activeRoot()).map(([, f]) => f.text),
  });

/**
 * Records why the server `id` is not running: "pyright did not start: ...", "... did not answer:
 * ..." or "... stopped: ...". One that did not start, or that the native side stopped (for
 * flooding, for a message over the limit), is not tried again for every file opened; a new
 * project session, or a change of its configuration, tries again.
 */
function fail(id: string, kind: ServerKind, what: 'did not start' | 'did not answer' | 'stopped', reason: string): void {
  // The native side names the program when it stops a server itself ("node stopped: ..."); the
  // status bar names the server by its kind, once, whether or not it had finished starting.
  const stoppedHere = /^[^:]* stopped: /.exec(reason);
  const why = stoppedHere ? reason.slice(stoppedHere[0].length) : reason;
  const said = stoppedHere ? 'stopped' : what;
  const text = `${kind} ${said}${why ? `: ${why}` : ''}`;
  console.warn(`[vorne] [lsp] ${text}`);
  failures.set(id, { text, startFailed: said !== 'stopped' || stoppedHere !== null });
  publishStatus();
}

function builtinDiagnostics(on: boolean): void {
  if (!M) return;
  for (const d of [M.typescript.typescriptDefaults, M.typescript.javascriptDefaults]) {
    d.setDiagnosticsOptions({ noSemanticValidation: true, noSyntaxValidation: !on, noSuggestionDiagnostics: !on });
  }
}

function probe(program: string): Promise<boolean> {
  let p = probes.get(program);
  if (!p) {
    // Only a found server is remembered: one installed later is found on the next try.
    p = nativeCommands.lspProbe(program).then((v) => v === true, () => false);
    probes.set(program, p);
    void p.then((found) => found || probes.delete(program));
  }
  return p;
}

export function onRequest(method: string, params: unknown): unknown {
  if (method === 'workspace/configuration') {
    const items = (params as { items?: unknown[] } | null)?.items;
    return Array.isArray(items) ? items.map(() => null) : [];
  }
  if (method === 'workspace/applyEdit') {
    const edit = (params as { edit?: WorkspaceEdit } | null)?.edit;
    if (!edit || !M) return { applied: false };
    return applyWorkspaceEdit(M, edit).then((n) => ({ applied: n > 0 }));
  }
  return null;
}

// A server's "$/progress": begun work is loading until it ends; an end is the project loaded.
function onProgress(s: Session, params: unknown): void {
  const p = params as { token?: unknown; value?: { kind?: unknown } } | null;
  const token = typeof p?.token === 'string' || typeof p?.token === 'number' ? String(p.token) : null;
  if (token === null) return;
  const was = s.progress.size;
  if (p?.value?.kind === 'begin') s.progress.add(token);
  else if (p?.value?.kind === 'end') {
    s.progress.delete(token);
    s.loadedOnce = true;
  }
  if (was !== s.progress.size) publishStatus();
}

// typescript-language-server reports loading the project of a tsconfig.json or jsconfig.json, a
// moment after the first file of it opens; until then a rename finds only the files it has read.
const loading = (s: Session, configured: boolean) =>
  s.progress.size > 0 || (configured && !s.loadedOnce && Date.now() - s.startedAt < LOAD_EXPECT_MS);

/** Whether a folder from the file's up to the root holds a TypeScript or JavaScript project file. */
async function inConfiguredProject(path: string, root: string): Promise<boolean> {
  for (let dir = path.slice(0, path.lastIndexOf('/')); isUnder(dir, root); dir = dir.slice(0, dir.lastIndexOf('/'))) {
    const found = await Promise.all(['tsconfig.json', 'jsconfig.json'].map((f) => nativeCommands.pathExists(`${dir}/${f}`).catch(() => false)));
    if (found.some(Boolean)) return true;
    if (dir === root) break;
  }
  return false;
}

/**
 * Whether the server of the file's kind still loads its project: its answers (a rename, the
 * references) would then cover only the files it has read so far. Waits up to `waitMs` for the
 * load to end. "none" without a running server for the file.
 */
export async function projectLoadState(path: string, waitMs: number): Promise<'loaded' | 'loading' | 'none'> {
  const model = M?.editor.getModel(M.Uri.file(path));
  const s = model ? sessionFor(model) : null;
  if (!s) return 'none';
  await s.ready;
  if (!s.initialized) return 'none';
  const configured = s.kind === 'typescript' && !s.loadedOnce && (await inConfiguredProject(path, s.root));
  const until = Date.now() + waitMs;
  while (loading(s, configured) && s.client.alive) {
    if (Date.now() >= until) return 'loading';
    await new Promise((r) => setTimeout(r, 200));
  }
  return s.client.alive ? 'loaded' : 'none';
}

function onNotification(method: string, params: unknown): void {
  if (method !== 'textDocument/publishDiagnostics' || !M) return;
  const p = params as { uri?: string; diagnostics?: LspDiagnostic[] } | null;
  if (typeof p?.uri !== 'string') return;
  const model = M.editor.getModels().find((x) => x.uri.scheme === 'file' && pathToUri(x.uri.path) === p.uri);
  if (!model) return;
  M.editor.setModelMarkers(model, 'lsp', (p.diagnostics ?? []).map(diagnosticToMarker));
}

async function startServer(languageId: string | null, root: string): Promise<Session | null> {
  const gen = generation;
  const kind = kindOf(languageId);
  if (!kind) return null;
  const id = serverIdOf(kind, root);
  const have = sessions.get(id);
  if (have) return have;
  const pending = starting.get(id);
  if (pending) return pending;
  if (failures.get(id)?.startFailed) return null;
  const run = (async (): Promise<Session | null> => {
    const { program, args } = SERVER_KINDS[kind];
    const found = await probe(program);
    if (gen !== generation) return null;
    if (!found) {
      fail(id, kind, 'did not start', `${program} was not found on the search path, or does not run`);
      return null;
    }
    try {
      await nativeCommands.lspStart(id, program, [...args], root);
    } catch (e) {
      if (gen === generation) fail(id, kind, 'did not start', e instanceof Error ? e.message : String(e));
      return null;
    }
    if (gen !== generation) {
      void nativeCommands.lspStop(id).catch(() => {});
      return null;
    }
    let settle!: () => void;
    const session: Session = {
      kind,
      root,
      initialized: false,
      ready: new Promise<void>((r) => (settle = r)),
      docs: new Map(),
      progress: new Set(),
      loadedOnce: false,
      startedAt: Date.now(),
      client: new LspClient(id, {
        onNotification: (method, params) => (method === '$/progress' ? onProgress(session, params) : onNotification(method, params)),
        onRequest,
        onExit: (reason) => {
          if (sessions.get(id) !== session) return;
          sessions.delete(id);
          fail(id, kind, session.initialized ? 'stopped' : 'did not start', reason);
          if (kind === 'typescript') builtinDiagnostics(true);
          clearServerMarkers(session);
        },
      }),
    };
    await session.client.attach();
    sessions.set(id, session);
    failures.delete(id);
    publishStatus();
    void initialize(session, id).finally(settle);
    return session;
  })();
  starting.set(id, run);
  try {
    return await run;
  } finally {
    starting.delete(id);
  }
}

async function initialize(s: Session, id: string): Promise<void> {
  const uri = pathToUri(s.root);
  try {
    await s.client.request('initialize', {
      processId: null,
      rootUri: uri,
      workspaceFolders: [{ uri, name: 'workspace' }],
      capabilities: {
        textDocument: {
          synchronization: { dynamicRegistration: false, didSave: true },
          publishDiagnostics: { relatedInformation: true },
          hover: { contentFormat: ['markdown', 'plaintext'] },
          definition: { dynamicRegistration: false },
          completion: { completionItem: { snippetSupport: false } },
        },
        workspace: { workspaceFolders: true },
        window: { workDoneProgress: true },
      },
    }, INITIALIZE_TIMEOUT_MS);
    s.client.notify('initialized', {});
    s.initialized = true;
    publishStatus();
  } catch (e) {
    // Ended meanwhile: its exit already said why.
    if (sessions.get(id) !== s) return;
    stopSession(id, s);
    if (e instanceof LspTimeout) fail(id, s.kind, 'did not answer', `no reply to initialize within ${INITIALIZE_TIMEOUT_MS / 1000} s`);
    else fail(id, s.kind, 'did not start', `initialize failed: ${e instanceof Error ? e.message : String(e)}`);
    return;
  }
  if (s.kind === 'typescript') builtinDiagnostics(false);
  // Opened after `ready` settles, which the caller does once this returns.
  queueMicrotask(() => openAllModels());
}

function clearServerMarkers(s: Session): void {
  if (!M) return;
  for (const model of M.editor.getModels()) {
    if (s.docs.has(pathToUri(model.uri.path))) M.editor.setModelMarkers(model, 'lsp', []);
  }
}

function modelTarget(model: monaco.editor.ITextModel): { languageId: string; root: string } | null {
  const root = activeRoot();
  if (model.uri.scheme !== 'file' || !root || !isUnder(model.uri.path, root)) return null;
  const languageId = lspLanguageOf(model.uri.path);
  return languageId && kindOf(languageId) ? { languageId, root } : null;
}

const sessionFor = (model: monaco.editor.ITextModel): Session | null => {
  const t = modelTarget(model);
  return t ? sessions.get(serverIdOf(kindOf(t.languageId)!, t.root)) ?? null : null;
};

async function openModel(model: monaco.editor.ITextModel): Promise<void> {
  const t = modelTarget(model);
  if (!t || isLargeText(model)) return;
  const s = await startServer(t.languageId, t.root);
  if (!s) return;
  await s.ready;
  const uri = pathToUri(model.uri.path);
  if (model.isDisposed() || !s.initialized || !s.client.alive || s.docs.has(uri)) return;
  s.docs.set(uri, 1);
  s.client.notify('textDocument/didOpen', { textDocument: { uri, languageId: t.languageId, version: 1, text: model.getValue() } });
}

function sendChange(model: monaco.editor.ITextModel): void {
  const uri = pathToUri(model.uri.path);
  changeTimers.delete(uri);
  if (model.isDisposed()) return;
  // A huge text is not sent at all: the server forgets it, and has it again once it is small.
  if (isLargeText(model)) return closed(model);
  const s = sessionFor(model);
  if (!s) return void openModel(model);
  const version = s.docs.get(uri);
  // Never opened on this server (or it restarted): the open carries the whole text.
  if (version === undefined) return void openModel(model);
  s.docs.set(uri, version + 1);
  s.client.notify('textDocument/didChange', { textDocument: { uri, version: version + 1 }, contentChanges: [{ text: model.getValue() }] });
}

function changed(model: monaco.editor.ITextModel): void {
  const uri = pathToUri(model.uri.path);
  clearTimeout(changeTimers.get(uri));
  changeTimers.set(uri, setTimeout(() => sendChange(model), CHANGE_DEBOUNCE_MS));
}

/** A change still waiting for its debounce goes out now, so that a request sees the current text. */
function flushChange(model: monaco.editor.ITextModel): void {
  const uri = pathToUri(model.uri.path);
  const timer = changeTimers.get(uri);
  if (timer === undefined) return;
  clearTimeout(timer);
  sendChange(model);
}

function closed(model: monaco.editor.ITextModel): void {
  const uri = pathToUri(model.uri.path);
  clearTimeout(changeTimers.get(uri));
  changeTimers.delete(uri);
  for (const s of sessions.values()) {
    if (!s.docs.has(uri)) continue;
    s.docs.delete(uri);
    s.client.notify('textDocument/didClose', { textDocument: { uri } });
    if (!model.isDisposed()) M?.editor.setModelMarkers(model, 'lsp', []);
  }
}

function openAllModels(): void {
  for (const model of M?.editor.getModels() ?? []) void openModel(model);
}

function stopSession(id: string, s: Session): Promise<unknown> {
  s.client.dispose();
  sessions.delete(id);
  const stopped = nativeCommands.lspStop(id).catch(() => {});
  clearServerMarkers(s);
  if (s.kind === 'typescript') builtinDiagnostics(true);
  return stopped;
}

let configTimer: ReturnType<typeof setTimeout> | undefined;

/**
 * Restarts the servers of `root` (and tries again those that did not start): what they read of the
 * project (its configuration files, its installed dependencies) changed under them, and a server
 * keeps what it read at start. The open documents go to the new servers with their current text.
 */
export async function restartServersOf(root: string): Promise<void> {
  if (root !== activeRoot()) return;
  const gen = ++generation;
  const stops = [...sessions].filter(([, s]) => s.root === root).map(([id, s]) => stopSession(id, s));
  for (const id of [...failures.keys()]) if (rootOf(id) === root) failures.delete(id);
  publishStatus();
  // The old process is gone before its id starts again.
  await Promise.all(stops);
  if (gen === generation) openAllModels();
}

/** Installs the client on the editor namespace once: model sync, markers, project switches. */
export function registerLsp(m: typeof monaco): void {
  if (M) return;
  M = m;
  const watch = (model: monaco.editor.ITextModel) => {
    model.onDidChangeContent(() => changed(model));
    model.onWillDispose(() => closed(model));
    void openModel(model);
  };
  m.editor.getModels().forEach(watch);
  m.editor.onDidCreateModel(watch);
  // Collected once per turn of the page however many documents changed in it: a server that
  // publishes many documents at a time costs one pass over all markers, not one per document.
  let collecting = false;
  m.editor.onDidChangeMarkers(() => {
    if (collecting) return;
    collecting = true;
    setTimeout(collectMarkers, 0);
  });
  const collectMarkers = () => {
    collecting = false;
    const markers = m.editor
      .getModelMarkers({})
      .filter((x) => x.resource.scheme === 'file')
      .map((x) => ({
        path: x.resource.path,
        severity: x.severity as number,
        message: x.message,
        startLineNumber: x.startLineNumber,
        startColumn: x.startColumn,
        source: x.source,
        code: typeof x.code === 'string' ? x.code : x.code?.value,
      }));
    useMarkers.getState().set(markers);
  };
  void listen<{ root?: string }>('fs:config-changed', (p) => {
    const root = p?.root;
    if (typeof root !== 'string' || root !== activeRoot()) return;
    clearTimeout(configTimer);
    configTimer = setTimeout(() => void restartServersOf(root), CONFIG_SETTLE_MS);
  });
  useProjectStore.subscribe((s, prev) => {
    const root = s.active?.root_path ?? null;
    if (root === (prev.active?.root_path ?? null)) return;
    generation++;
    for (const [id, sess] of [...sessions]) if (sess.root !== root) stopSession(id, sess);
    // A project opened again tries its servers again.
    failures.clear();
    publishStatus();
    openAllModels();
  });
}

export function stopAllLsp(): void {
  generation++;
  clearTimeout(configTimer);
  for (const t of changeTimers.values()) clearTimeout(t);
  changeTimers.clear();
  for (const [id, s] of [...sessions]) stopSession(id, s);
  failures.clear();
  builtinDiagnostics(true);
  publishStatus();
}

/** A server of the file's kind for the active root that finished initializing. */
export function hasLiveServerForPath(path: string): boolean {
  const root = activeRoot();
  const kind = kindOf(lspLanguageOf(path));
  if (!root || !kind) return false;
  return sessions.get(serverIdOf(kind, root))?.initialized === true;
}

export function lspNoteActiveFile(path: string): void {
  const model = M?.editor.getModel(M.Uri.file(path));
  if (model) void openModel(model);
}

export async function lspRequest<T = unknown>(path: string, method: string, extra: object): Promise<T | null> {
  if (!M) return null;
  const model = M.editor.getModel(M.Uri.file(path));
  const s = model ? sessionFor(model) : null;
  if (!s) return null;
  await s.ready;
  if (!s.initialized) return null;
  // Read after the wait: typing may have gone on meanwhile.
  if (!model!.isDisposed()) flushChange(model!);
  try {
    return await s.client.request<T>(method, { textDocument: { uri: pathToUri(path) }, ...extra });
  } catch {
    return null;
  }
}

interface Loc {
  uri?: string;
  range?: { start: { line: number; character: number } };
  targetUri?: string;
  targetSelectionRange?: { start: { line: number; character: number } };
}

export function locationTarget(result: unknown): { path: string; line: number; column: number } | null {
  const loc = (Array.isArray(result) ? result[0] : result) as Loc | null | undefined;
  if (!loc) return null;
  const uri = loc.uri ?? loc.targetUri;
  const range = loc.range ?? loc.targetSelectionRange;
  if (typeof uri !== 'string' || !range) return null;
  return { path: uriToPath(uri), line: range.start.line + 1, column: range.start.character + 1 };
}

export async function lspDefinition(path: string, line: number, column: number) {
  return locationTarget(await lspRequest(path, 'textDocument/definition', { position: { line: line - 1, character: column - 1 } }));
}

export { sessionFor as lspSessionFor };
