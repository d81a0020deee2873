// The inline edit inside the text editors: which editor shows the card, the edit region with the
// original text kept for rejecting, requests and their streamed text applied to the file, accept,
// reject and leaving. Also the autocomplete provider and the recent-edit ring of every editor.
import type * as Monaco from 'monaco-editor';
import { ulid } from '../../../lib/ulid';
import { nativeCommands } from '../../../lib/commands.generated';
import { editorBusy } from '../../../lib/busy';
import { errorText } from '../../../shell/errors';
import { explainClaudeFailure } from '../../../shell/connectorRouter';
import { languageOf } from '../model/descriptors';
import { bufferText, useBuffers, useProjectStore } from '../stores';
import { useMarkers } from '../lsp/status';
import {
  DELTA_MAX, ERROR_MAX, FINAL_MAX, ORIGINAL_LINES, STREAM_ID_MAX, doItPrompt, eventField, extraContextText, extraQuery, originalBlock, selectionContext,
} from './context';
import { EditRing, PREFIX_LINES, SUFFIX_LINES, createCompleter, diagnosticsText, recentEditsText, type AutocompleteCtx } from './autocomplete';
import { TAB_AUTOCOMPLETE_REASON, inlineHooks, useAutocomplete, useInlineEdit, type InlineMode } from './store';

type M = typeof Monaco;
type Editor = Monaco.editor.IStandaloneCodeEditor;
type Model = Monaco.editor.ITextModel;

export interface Host {
  m: M;
  editor: Editor;
  model: Model;
  path: string;
}

export interface CardMount {
  /** Shows the card in this editor; returns how to take it away again. */
  (host: Host): () => void;
}

const hosts = new Set<Host>();
let focused: Host | null = null;

interface Region {
  host: Host;
  decorations: Monaco.editor.IEditorDecorationsCollection;
  original: string;
  zoneId: string | null;
}
let region: Region | null = null;
let cardHost: Host | null = null;
let unmountCard: (() => void) | null = null;
let mountCard: CardMount | null = null;

// The request whose text goes into the file, with the region's text from before it.
let live: { id: string; before: string; createdRegion: boolean } | null = null;
let frame: number | null = null;


const regionRange = (r: Region) => r.decorations.getRanges()[0] ?? null;

function decorate(r: Region, range: Monaco.IRange): void {
  r.decorations.set([
    {
      range,
      options: {
        className: 'vorne-inline-region',
        isWholeLine: false,
        stickiness: r.host.m.editor.TrackedRangeStickiness.AlwaysGrowsWhenTypingAtEdges,
      },
    },
  ]);
}

/** Replaces the region's text as one edit and re-decorates the new text. */
function replaceRegion(r: Region, text: string): void {
  const range = regionRange(r);
  const model = r.host.model;
  if (!range || model.isDisposed() || model.getValueInRange(range) === text) return;
  const start = model.getOffsetAt({ lineNumber: range.startLineNumber, column: range.startColumn });
  model.pushEditOperations([], [{ range, text, forceMoveMarkers: true }], () => null);
  const a = model.getPositionAt(start);
  const b = model.getPositionAt(start + text.length);
  decorate(r, { startLineNumber: a.lineNumber, startColumn: a.column, endLineNumber: b.lineNumber, endColumn: b.column });
}

function createRegion(host: Host, selStart: number, selEnd: number, original: string): Region {
  const { m, editor, model } = host;
  const a = model.getPositionAt(selStart);
  const b = model.getPositionAt(selEnd);
  // The rewrite and every refinement undo as one step back to the original.
  model.pushStackElement();
  const r: Region = { host, decorations: editor.createDecorationsCollection(), original, zoneId: null };
  decorate(r, { startLineNumber: a.lineNumber, startColumn: a.column, endLineNumber: b.lineNumber, endColumn: b.column });
  const lines = originalBlock(original);
  const node = document.createElement('div');
  node.className = 'vorne-inline-original';
  node.dataset.inlineOriginal = '';
  lines.forEach((l, i) => {
    const div = document.createElement('div');
    if (i === ORIGINAL_LINES) div.className = 'vorne-inline-more';
    div.textContent = l || ' ';
    node.append(div);
  });
  editor.changeViewZones((acc) => {
    r.zoneId = acc.addZone({ afterLineNumber: a.lineNumber - 1, heightInLines: lines.length, domNode: node, ordinal: 0 });
  });
  editor.revealLineInCenterIfOutsideViewport(a.lineNumber, m.editor.ScrollType.Smooth);
  return r;
}

function dropRegion(): void {
  const r = region;
  region = null;
  useInlineEdit.setState({ hasRegion: false });
  if (!r) return;
  r.decorations.clear();
  if (r.zoneId) {
    const id = r.zoneId;
    r.host.editor.changeViewZones((acc) => acc.removeZone(id));
  }
}

function cancelFrame(): void {
  if (frame !== null) cancelAnimationFrame(frame);
  frame = null;
}

function applyReceived(): void {
  cancelFrame();
  const s = useInlineEdit.getState();
  if (live && region && s.mode === 'edit') replaceRegion(region, s.streamedReplacement);
}

function scheduleApply(): void {
  if (frame === null) frame = requestAnimationFrame(() => {
    frame = null;
    applyReceived();
  });
}

function closeCard(focusEditor: boolean): void {
  const host = cardHost;
  unmountCard?.();
  unmountCard = null;
  cardHost = null;
  live = null;
  cancelFrame();
  dropRegion();
  useInlineEdit.getState().reset();
  if (host && !host.model.isDisposed()) {
    host.editor.updateOptions({ readOnly: false });
    if (focusEditor) host.editor.focus();
  }
}

/** Opens the card for the focused editor's selection; false when there is none. */
export function openInlineEdit(): boolean {
  const host = focused;
  if (!host || !host.editor.hasTextFocus()) return false;
  const sel = host.editor.getSelection();
  if (!sel || sel.isEmpty()) return false;
  if (useInlineEdit.getState().visible) rejectInlineEdit();
  const text = host.model.getValue();
  const start = host.model.getOffsetAt(sel.getStartPosition());
  const end = host.model.getOffsetAt(sel.getEndPosition());
  useInlineEdit.getState().show(selectionContext(host.path, languageOf(host.path), text, start, end));
  showCard(host);
  return true;
}

function showCard(host: Host): void {
  cardHost = host;
  host.editor.updateOptions({ readOnly: true });
  unmountCard = mountCard?.(host) ?? null;
}

async function extraContext(path: string, prompt: string, selection: string): Promise<string | undefined> {
  const project = useProjectStore.getState().active;
  if (!project || !path.startsWith(`${project.root_path.replace(/\/$/, '')}/`)) return undefined;
  try {
    const { codeContext } = await import('../vornix/context');
    return extraContextText(await codeContext(extraQuery(prompt, selection), project.id, project.root_path, 3), path);
  } catch {
    return undefined;
  }
}

/** Sends the prompt (or `override`) as an edit or a question about the selection. */
export async function submitInline(mode: InlineMode, override?: string): Promise<void> {
  const s = useInlineEdit.getState();
  const ctx = s.ctx;
  const prompt = (override ?? s.prompt).trim();
  if (!ctx || s.streaming || !prompt || !cardHost) return;
  const host = cardHost;
  let createdRegion = false;
  if (mode === 'edit' && !region) {
    region = createRegion(host, ctx.selStart, ctx.selEnd, ctx.selectionText);
    createdRegion = true;
    useInlineEdit.setState({ hasRegion: true });
  }
  if (mode === 'ask') useInlineEdit.setState({ lastQuestion: prompt });
  const id = ulid();
  const r = region;
  const range = r && regionRange(r);
  const current = r && range ? host.model.getValueInRange(range) : ctx.selectionText;
  live = mode === 'edit' ? { id, before: current, createdRegion } : null;
  useInlineEdit.getState().startStream(id, mode);
  useInlineEdit.getState().setPrompt('');
  const extra = mode === 'edit' && override === undefined ? await extraContext(ctx.path, prompt, ctx.selectionText) : undefined;
  if (useInlineEdit.getState().streamId !== id) return;
  const request = {
    path: ctx.path,
    language: ctx.language,
    selectionText: current,
    contextBefore: ctx.contextBefore,
    contextAfter: ctx.contextAfter,
    ...(extra ? { extraContext: extra } : {}),
  };
  try {
    await nativeCommands.inlineEditRun(id, prompt, request, mode);
  } catch (e) {
    failRequest(id, errorText(e));
  }
}

/** "Do it": the answered question, with its answer, sent as an edit. */
export function doIt(): Promise<void> {
  const s = useInlineEdit.getState();
  if (s.streaming || s.mode !== 'ask' || !s.done) return Promise.resolve();
  return submitInline('edit', doItPrompt(s.lastQuestion, s.streamedReplacement));
}

// A failed edit leaves the file as it was before the request, never a half-written rewrite.
function failRequest(id: string, message: string): void {
  if (useInlineEdit.getState().streamId !== id) return;
  cancelFrame();
  if (live?.id === id && region) {
    const { before, createdRegion } = live;
    replaceRegion(region, before);
    if (createdRegion) dropRegion();
  }
  live = null;
  useInlineEdit.getState().setError(message);
  // A missing CLI or login reads as it does in the chats, with what the tool printed beneath.
  void explainClaudeFailure(message).then((text) => {
    const now = useInlineEdit.getState();
    if (text !== message && now.error === message && !now.streaming) now.setError(text);
  });
}

export function acceptInline(): void {
  const s = useInlineEdit.getState();
  if (s.streaming || !region) return;
  applyReceived();
  region.host.model.pushStackElement();
  closeCard(true);
}

export function rejectInlineEdit(): void {
  const s = useInlineEdit.getState();
  if (s.streaming && s.streamId) void nativeCommands.inlineEditCancel(s.streamId).catch(() => {});
  live = null;
  cancelFrame();
  if (region) replaceRegion(region, region.original);
  closeCard(true);
}

/** The bus events of a running request; anything of another stream id changes nothing. */
export function onInlineEvent(kind: 'delta' | 'final' | 'done' | 'error', payload: unknown): void {
  const id = eventField(payload, 'streamId', STREAM_ID_MAX);
  const s = useInlineEdit.getState();
  if (id === null || id !== s.streamId) return;
  if (kind === 'delta') {
    const text = eventField(payload, 'text', DELTA_MAX);
    if (text === null) return;
    s.appendDelta(text);
  } else if (kind === 'final') {
    const text = eventField(payload, 'text', FINAL_MAX);
    if (text === null) return;
    s.setFinal(text);
  } else if (kind === 'done') {
    applyReceived();
    live = null;
    s.finishStream();
    return;
  } else {
    const message = eventField(payload, 'message', ERROR_MAX);
    if (message !== null) failRequest(id, message);
    return;
  }
  if (s.mode === 'edit') scheduleApply();
}

// ---- editors ---------------------------------------------------------------------------------

const ring = new EditRing();
let providerRegistered = false;

function bufferLines(m: M, path: string): string[] | null {
  const model = m.editor.getModel(m.Uri.file(path));
  if (model) return model.getLinesContent();
  return useBuffers.getState().buffers[path]?.loaded ? (bufferText(path) ?? '').split('\n') : null;
}

function registerProvider(m: M): void {
  if (providerRegistered) return;
  providerRegistered = true;
  const complete = createCompleter({
    enabled: () => useAutocomplete.getState().enabled,
    run: async (ctx: AutocompleteCtx) => {
      const answer = await editorBusy.run('tab-autocomplete', TAB_AUTOCOMPLETE_REASON, () => nativeCommands.autocompleteRun(ctx));
      return typeof answer === 'string' ? answer : '';
    },
    diagnostics: (path, line) => diagnosticsText(useMarkers.getState().markers, path, line),
    recentEdits: (path) => recentEditsText(ring.entries, path, (p) => bufferLines(m, p)),
    reportLatency: (ms) => useAutocomplete.getState().reportLatency(ms),
    now: () => performance.now(),
  });
  m.languages.registerInlineCompletionsProvider('*', {
    provideInlineCompletions: async (model, position, _context, token) => {
      if (model.uri.scheme !== 'file') return { items: [] };
      const path = model.uri.path;
      // Only the lines the prompt takes are read: a key in a huge file copies none of the rest.
      const first = Math.max(1, position.lineNumber - PREFIX_LINES);
      const last = Math.min(model.getLineCount(), position.lineNumber + SUFFIX_LINES);
      const lines: string[] = [];
      for (let n = first; n <= last; n++) lines.push(model.getLineContent(n));
      const text = await complete(
        { path, language: model.getLanguageId(), lines, line: position.lineNumber - first + 1, column: position.column, lineOffset: first - 1 },
        token,
      );
      if (!text) return { items: [] };
      const at = new m.Range(position.lineNumber, position.column, position.lineNumber, position.column);
      return { items: [{ insertText: text, range: at }] };
    },
    disposeInlineCompletions: () => {},
  });
}

/** Binds a text editor to the inline edit and autocomplete; the result detaches it. */
export function attachInline(m: M, editor: Editor, model: Model, path: string, mount: CardMount): () => void {
  mountCard = mount;
  registerProvider(m);
  const host: Host = { m, editor, model, path };
  hosts.add(host);
  // A tab shown again gets back the card that was open on its file.
  const s = useInlineEdit.getState();
  if (s.visible && s.ctx?.path === path && !cardHost) showCard(host);
  const subs = [
    editor.onDidFocusEditorText(() => {
      focused = host;
    }),
    editor.onDidChangeModelContent((e) => {
      const line = Math.min(...e.changes.map((c) => c.range.startLineNumber));
      if (Number.isFinite(line)) ring.note(path, line, Date.now());
    }),
  ];
  return () => {
    subs.forEach((d) => d.dispose());
    hosts.delete(host);
    if (focused === host) focused = null;
    if (cardHost === host) {
      // Leaving the editor: the file gets its text back and the edit ends.
      const st = useInlineEdit.getState();
      if (st.streaming && st.streamId) void nativeCommands.inlineEditCancel(st.streamId).catch(() => {});
      live = null;
      cancelFrame();
      if (region && !model.isDisposed()) replaceRegion(region, region.original);
      closeCard(false);
    }
  };
}

inlineHooks.open = openInlineEdit;
inlineHooks.reject = rejectInlineEdit;
inlineHooks.event = onInlineEvent;
inlineHooks.available = () => {
  const h = focused;
  if (!h || !h.editor.hasTextFocus()) return false;
  const sel = h.editor.getSelection();
  return !!sel && !sel.isEmpty();
};
