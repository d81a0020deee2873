// A text file in the code editor: its buffer is read once and edited in place; the plug-in's disk
// follower reads it again after a file-system change while it has no unsaved edits.
import { useEffect, useRef, useState } from 'react';
import { nativeCommands } from '../../../lib/commands.generated';
import { errorText } from '../../../shell/errors';
import { toast } from '../../../shell/toasts';
import { useWindows } from '../../../shell/windows';
import { baseName, formatSize, languageOf, mediaOf } from '../model/descriptors';
import { openExternally } from './MediaView';
import { definitionQueries, importCandidates, importSpecifierAt, readErrorText, relativeTo } from '../model/paths';
import {
  attachTextSource, bufferText, detachTextSource, holdsText, type TextSource, useBuffers, useCursorStatus, useEditorNavStore, useEditorSelection, useProjectStore, useWorkspace,
} from '../stores';
import { EDITOR_OPTIONS, monaco, setupMonaco } from './monaco';
import { attachGit } from './gitDecorations';
import { attachPendingMarks } from '../review/pendingMarks';
import { attachInline } from '../inline/controller';
import { mountInlineCard } from '../inline/InlineCard';
import { lspDefinition } from '../lsp';
import './editor.css';
import * as L from '../model/layout';

/** The most `read_file` reads. */
const READ_LIMIT = 5_000_000;

export const isBinaryError = (text: string) => /valid utf-8|stream did not contain/i.test(text);

/** The size a too-large answer of `read_file` carries, or null. */
export const tooLargeSize = (text: string): number | null => {
  const m = /file too large \((\d+) bytes\)/.exec(text);
  return m ? Number(m[1]) : null;
};

/** Text in another encoding has no NUL byte in its first 8 KB; a binary file almost always has one. */
export function looksBinary(b64: string): boolean {
  const head = atob(b64.slice(0, 10_924));
  return head.includes('\0');
}

type Unreadable = { kind: 'binary' } | { kind: 'encoding' } | { kind: 'large'; size: number } | { kind: 'other'; text: string };

async function unreadable(path: string, text: string): Promise<Unreadable> {
  const size = tooLargeSize(text);
  if (size !== null) return { kind: 'large', size };
  if (!isBinaryError(text)) return { kind: 'other', text };
  const b64 = await nativeCommands.readFileBase64(path).catch(() => null);
  return b64 !== null && !looksBinary(b64) ? { kind: 'encoding' } : { kind: 'binary' };
}

export function TextEditor({ path }: { path: string }) {
  const loaded = useBuffers((s) => s.buffers[path]?.loaded === true);
  const [error, setError] = useState<Unreadable | null>(null);

  useEffect(() => {
    if (loaded) return;
    let live = true;
    setError(null);
    nativeCommands.readFile(path).then(
      (text) => {
        if (live && !useBuffers.getState().buffers[path]?.loaded) useBuffers.getState().markLoaded(path, text);
      },
      // A file that is not read never gets a buffer, so nothing can be written to it.
      (e) => void unreadable(path, errorText(e)).then((u) => live && setError(u)),
    );
    return () => {
      live = false;
    };
  }, [path, loaded]);

  if (error !== null) {
    const external = (
      <button className="mt-2 rounded border border-line px-3 py-1 text-xs text-fg hover:bg-white/5" onClick={() => openExternally(path)}>
        Open externally
      </button>
    );
    switch (error.kind) {
      case 'binary':
        return <Notice title="Can't show this as text" hint={`${baseName(path)} looks like a binary file.`} />;
      case 'encoding':
        return (
          <Notice title="Can't show this as text" hint={`${baseName(path)} is not UTF-8 text: it is in another encoding. It is left as it is.`}>
            {external}
          </Notice>
        );
      case 'large':
        return <LargeFile path={path} size={error.size} external={external} onBinary={() => setError({ kind: 'binary' })} />;
      default:
        return <Notice title="Couldn't open file" hint={readErrorText(error.text, useProjectStore.getState().active?.root_path ?? null)} />;
    }
  }
  if (!loaded) return <div className="p-4 text-xs text-fg-dim">Loading…</div>;
  return <MonacoHost path={path} />;
}

/** How much of a file too large to open is shown when asked. */
const HEAD_BYTES = 1024 * 1024;

// Files whose first part the user asked to see: their tab shows it again when it comes back.
const headShown = new Set<string>();

function LargeFile({ path, size, external, onBinary }: { path: string; size: number; external: React.ReactNode; onBinary: () => void }) {
  const [head, setHead] = useState<{ text: string; size: number } | null>(null);
  const [reading, setReading] = useState(false);
  const [failed, setFailed] = useState<string | null>(null);
  const show = () => {
    headShown.add(path);
    setReading(true);
    setFailed(null);
    nativeCommands.readFileHead(path, HEAD_BYTES).then(
      (v) => {
        const h = v as { text: string; size: number };
        setReading(false);
        if (h.text.slice(0, 8192).includes('\0')) {
          headShown.delete(path);
          onBinary();
        } else setHead(h);
      },
      (e) => {
        setReading(false);
        headShown.delete(path);
        setFailed(errorText(e));
      },
    );
  };
  useEffect(() => {
    if (headShown.has(path)) show();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [path]);
  if (head) return <HeadView path={path} text={head.text} size={head.size} />;
  return (
    <Notice
      title="Too large to open as text"
      hint={failed ?? `${baseName(path)} is ${formatSize(size)}; the editor opens files up to ${formatSize(READ_LIMIT)}. Show its first part read-only, or open it in another app.`}
    >
      <div className="flex gap-2">
        <button className="mt-2 rounded border border-accent/60 px-3 py-1 text-xs text-accent hover:bg-accent/10 disabled:opacity-50" disabled={reading} onClick={show} data-show-head>
          {reading ? 'Reading…' : `Show the first ${formatSize(HEAD_BYTES)}`}
        </button>
        {external}
      </div>
    </Notice>
  );
}

/** The first part of a large file, read-only: no buffer is made for it, so nothing can be saved over the file. */
function HeadView({ path, text, size }: { path: string; text: string; size: number }) {
  const host = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const m = setupMonaco();
    // Its own scheme keeps it away from the language servers, git marks and the disk follower.
    const model = m.editor.createModel(text, 'plaintext', m.Uri.from({ scheme: 'vorne-head', path }));
    const editor = m.editor.create(host.current!, {
      ...EDITOR_OPTIONS,
      model,
      readOnly: true,
      readOnlyMessage: { value: 'Only the first part of this file is shown; it cannot be edited here.' },
    });
    return () => {
      editor.dispose();
      model.dispose();
    };
  }, [path, text]);
  // A part cut at a line end just short of a whole MB still reads as "1.0 MB", not "1023.9 KB".
  const bytes = new TextEncoder().encode(text).length;
  const shown = bytes >= 1000 * 1024 ? `${(bytes / (1024 * 1024)).toFixed(1)} MB` : formatSize(bytes);
  return (
    <div className="flex h-full min-h-0 flex-col">
      <div className="flex shrink-0 flex-wrap items-center gap-x-3 gap-y-1 border-b border-warn/40 bg-warn/10 px-3 py-1 text-[11px] text-fg" data-file-head>
        <span className="min-w-0">
          Read-only: the first {shown} of {baseName(path)}, a {formatSize(size)} file.
        </span>
        <span className="flex-1" />
        <button className="shrink-0 rounded px-2 py-0.5 text-fg-dim hover:bg-white/10 hover:text-fg" onClick={() => openExternally(path)}>
          Open externally
        </button>
      </div>
      <div ref={host} className="min-h-0 flex-1" data-editor-head={path} />
    </div>
  );
}

export function Notice({ title, hint, children }: { title: string; hint?: string; children?: React.ReactNode }) {
  return (
    <div className="flex h-full flex-col items-center justify-center gap-2 p-6 text-center" data-notice>
      <div className="text-sm font-semibold text-fg">{title}</div>
      {hint && <div className="max-w-md text-xs text-fg-dim">{hint}</div>}
      {children}
    </div>
  );
}

interface NavNode {
  text: string;
  spans: { start: number; length: number }[];
  childItems?: NavNode[];
}

/** The names of the innermost symbols around an offset, outermost first. */
function symbolsAt(tree: NavNode, offset: number): string[] {
  const out: string[] = [];
  let node: NavNode | undefined = tree;
  while (node) {
    const next: NavNode | undefined = node.childItems?.find((c) => c.spans.some((s) => offset >= s.start && offset <= s.start + s.length));
    if (next) out.push(next.text);
    node = next;
  }
  return out.slice(-2);
}

async function goToDefinition(editor: monaco.editor.IStandaloneCodeEditor, path: string): Promise<void> {
  const model = editor.getModel();
  const pos = editor.getPosition();
  const root = useProjectStore.getState().active?.root_path;
  if (!model || !pos || !root) return;
  const open = (p: string, line: number, column: number) => {
    useWorkspace.getState().openTab({ kind: 'file', path: p }, { preferRole: 'editor' });
    useEditorNavStore.getState().reveal(p, line, column);
  };
  const def = await lspDefinition(path, pos.lineNumber, pos.column);
  if (def) return open(def.path, def.line, def.column);
  const spec = importSpecifierAt(model.getLineContent(pos.lineNumber), pos.column - 1);
  if (spec) {
    for (const c of importCandidates(spec, path, root)) {
      if (await nativeCommands.pathExists(c).catch(() => false)) {
        const isDir = await nativeCommands.readFile(c).then(() => false, () => true);
        if (!isDir) return open(c, 1, 1);
      }
    }
  }
  const word = model.getWordAtPosition(pos)?.word ?? '';
  if (word.length >= 2) {
    for (const q of definitionQueries(word)) {
      const found = (await nativeCommands.searchInFiles(root, q, true).catch(() => [])) as {
        path: string;
        matches: { line: number; column: number }[];
      }[];
      for (const f of found) {
        for (const m of f.matches) {
          if (f.path === path && m.line === pos.lineNumber) continue;
          return open(f.path, m.line, m.column);
        }
      }
    }
  }
  toast.info(`No project definition found for "${word}"`, { dedupeKey: `no-definition:${word}` });
}

const INDENT_FALLBACK: Record<string, { spaces: boolean; size: number }> = {
  python: { spaces: true, size: 4 },
  rust: { spaces: true, size: 4 },
  go: { spaces: false, size: 4 },
};

// Cursor and scroll position of files whose tab is hidden, restored when it shows again.
const viewStates = new Map<string, monaco.editor.ICodeEditorViewState>();
// The editors that show each file now, the one last focused last: a second view of a file (Split
// Editor Right, the file dragged to another group) opens where the first one's caret is.
const shownIn = new Map<string, monaco.editor.IStandaloneCodeEditor[]>();

// A tab clicked gives its editor the keys; a tab brought forward draws its editor a moment later,
// which takes them then, if that is soon enough to still be what the click meant.
let focusWanted: { path: string; panel: Element; until: number } | null = null;
const FOCUS_WAIT_MS = 3000;

/** Gives the keys to the editor of `path` inside `panel`, now or as soon as it is drawn. */
export function focusFileEditor(path: string, panel: Element): void {
  const editor = shownIn.get(path)?.find((e) => panel.contains(e.getContainerDomNode()));
  if (editor) {
    focusWanted = null;
    editor.focus();
  } else {
    focusWanted = { path, panel, until: Date.now() + FOCUS_WAIT_MS };
  }
}

/** Forgets a wish for the keys that another click overtook. */
export const dropEditorFocusWish = () => {
  focusWanted = null;
};

function takeFocusWish(path: string, editor: monaco.editor.IStandaloneCodeEditor): void {
  const w = focusWanted;
  if (!w || w.path !== path || !w.panel.contains(editor.getContainerDomNode())) return;
  focusWanted = null;
  if (Date.now() <= w.until) editor.focus();
}

// Models of files that no tab shows any more go, once per layout change.
let installed = false;
function installModelRules(m: typeof monaco): void {
  if (installed) return;
  installed = true;
  useWorkspace.subscribe((s, prev) => {
    if (s.root === prev.root) return;
    const open = new Set(L.filePathsIn(s.root));
    for (const model of m.editor.getModels()) {
      if (model.uri.scheme === 'file' && !open.has(model.uri.path) && !model.isAttachedToEditor()) {
        viewStates.delete(model.uri.path);
        model.dispose();
      }
    }
  });
}

// A file's model holds its buffer's text for as long as the model lives, shown in a tab or hidden:
// a key typed tells the buffer that its text changed, and the text is read only when someone asks.
// Text set from outside (a reload from disk, an agent's edit) goes into the model as one edit, so
// that its language server sees it too and an undo takes it back.
const sources = new WeakMap<monaco.editor.ITextModel, TextSource>();
function holdBuffer(path: string, model: monaco.editor.ITextModel): void {
  let source = sources.get(model);
  if (!source) {
    let copy: { version: number; text: string } | null = null;
    const s: TextSource = {
      text() {
        const version = model.getVersionId();
        if (copy?.version !== version) copy = { version, text: model.getValue() };
        return copy.text;
      },
      length: () => model.getValueLength(),
      version: () => model.getAlternativeVersionId(),
      replace: (text) => void model.pushEditOperations([], [{ range: model.getFullModelRange(), text }], () => null),
    };
    source = s;
    sources.set(model, s);
    const changed = model.onDidChangeContent(() => {
      copy = null;
      if (holdsText(path, s)) useBuffers.getState().changed(path);
    });
    model.onWillDispose(() => {
      changed.dispose();
      detachTextSource(path, s);
    });
  }
  // A buffer closed and opened again while its model stayed takes the model back.
  if (!holdsText(path, source)) attachTextSource(path, source);
}

function MonacoHost({ path }: { path: string }) {
  const host = useRef<HTMLDivElement>(null);
  const editorRef = useRef<monaco.editor.IStandaloneCodeEditor | null>(null);
  const nav = useEditorNavStore((s) => s.pending);
  const [crumbs, setCrumbs] = useState<string[]>([]);
  const root = useProjectStore((s) => s.active?.root_path ?? '');

  useEffect(() => {
    const m = setupMonaco();
    installModelRules(m);
    const uri = m.Uri.file(path);
    const had = m.editor.getModel(uri);
    const model = had ?? m.editor.createModel(bufferText(path) ?? '', languageOf(path), uri);
    holdBuffer(path, model);
    // Hovers, the suggestion list and the inline-edit card are placed at page coordinates, so the
    // panel does not cut them; they stay in the editor's element, where its keys are read (the
    // rename box's Enter) and where they stack and hide with the window.
    const editor = m.editor.create(host.current!, { ...EDITOR_OPTIONS, model, fixedOverflowWidgets: true });
    // Languages whose convention is four columns get four where the text shows none (a new file).
    const fallback = INDENT_FALLBACK[languageOf(path)];
    if (!had && fallback) model.detectIndentation(fallback.spaces, fallback.size);
    const view = shownIn.get(path)?.at(-1)?.saveViewState() ?? viewStates.get(path);
    if (view) editor.restoreViewState(view);
    const showing = () => shownIn.get(path)?.filter((e) => e !== editor) ?? [];
    shownIn.set(path, [...showing(), editor]);
    const focusSub = editor.onDidFocusEditorText(() => shownIn.set(path, [...showing(), editor]));
    editorRef.current = editor;
    takeFocusWish(path, editor);
    const language = languageOf(path);
    let crumbTimer: ReturnType<typeof setTimeout> | undefined;
    const status = () => {
      const sel = editor.getSelection();
      const pos = editor.getPosition();
      const opts = model.getOptions();
      const selected = sel ? model.getValueInRange(sel).length : 0;
      useCursorStatus.getState().set(path, {
        line: pos?.lineNumber ?? 1,
        column: pos?.column ?? 1,
        selectedChars: selected,
        selectedLines: sel && selected ? sel.endLineNumber - sel.startLineNumber + 1 : 0,
        language,
        indentation: opts.insertSpaces ? 'spaces' : 'tabs',
        indentSize: opts.indentSize ?? opts.tabSize,
      });
      if (editor.hasTextFocus()) useEditorSelection.setState({ hasSelection: selected > 0 });
      if (language === 'typescript' || language === 'javascript') {
        clearTimeout(crumbTimer);
        crumbTimer = setTimeout(async () => {
          try {
            const get = language === 'typescript' ? m.typescript.getTypeScriptWorker : m.typescript.getJavaScriptWorker;
            const worker = await (await get())(model.uri);
            const tree = (await worker.getNavigationTree(model.uri.toString())) as NavNode | undefined;
            const p = editor.getPosition();
            if (tree && p && !model.isDisposed()) setCrumbs(symbolsAt(tree, model.getOffsetAt(p)));
          } catch {
            // the worker may not know the model yet; the next move tries again
          }
        }, 300);
      }
    };
    // mod+Right takes the next word of a visible inline suggestion.
    editor.addCommand(
      m.KeyMod.CtrlCmd | m.KeyCode.RightArrow,
      () => editor.trigger('keyboard', 'editor.action.inlineSuggest.acceptNextWord', {}),
      'inlineSuggestionVisible',
    );
    status();
    const offGit = attachGit(m, editor, model, path);
    const offPending = attachPendingMarks(m, editor, path);
    const offInline = attachInline(m, editor, model, path, mountInlineCard);
    // The page's layer lies above every window: a hover or suggestion list closes once this window
    // is minimized or another one comes in front, else it stays on screen without its editor.
    const offWindows = useWindows.subscribe((w) => {
      if (w.windows.some((x) => x.id === w.focusedWindowId && !x.minimized && x.app === 'vorne')) return;
      editor.trigger('window', 'hideSuggestWidget', null);
      editor.trigger('window', 'closeParameterHints', null);
      (editor.getContribution('editor.contrib.contentHover') as { hideContentHover?: () => void } | null)?.hideContentHover?.();
    });
    const subs = [
      editor.onDidChangeCursorSelection(status),
      editor.onDidFocusEditorText(() => {
        status();
        useEditorSelection.setState({
          editorFocused: true,
          runAction: (id) => void editor.getAction(id)?.run(),
          selectionContext: () => {
            const sel = editor.getSelection();
            return sel ? { path, text: model.getValueInRange(sel) } : null;
          },
        });
      }),
      editor.onDidBlurEditorText(() => useEditorSelection.setState({ editorFocused: false })),
      // A column squeezed for a moment (a split, a panel toggled) left the view scrolled sideways;
      // once the cursor fits from the left edge again the view goes back there.
      editor.onDidLayoutChange((info) => {
        if (editor.getScrollLeft() === 0) return;
        const p = editor.getPosition();
        const x = p ? editor.getOffsetForColumn(p.lineNumber, p.column) : 0;
        if (x >= 0 && x < info.contentWidth - info.verticalScrollbarWidth - 24) editor.setScrollLeft(0);
      }),
      editor.addAction({
        id: 'vorne.goToDefinition',
        label: 'Go to Definition',
        // F12 as well, the key most editors give it.
        keybindings: [m.KeyMod.CtrlCmd | m.KeyCode.F12, m.KeyCode.F12],
        run: () => goToDefinition(editor, path),
      }),
    ];
    return () => {
      clearTimeout(crumbTimer);
      offGit();
      offPending();
      offInline();
      offWindows();
      subs.forEach((s) => s.dispose());
      const state = editor.saveViewState();
      if (state) viewStates.set(path, state);
      focusSub.dispose();
      const rest = showing();
      if (rest.length) shownIn.set(path, rest);
      else shownIn.delete(path);
      editor.dispose();
      editorRef.current = null;
      // A hidden tab keeps its model (and so its undo history); a closed file lets it go.
      if (!model.isAttachedToEditor() && !L.findFileTab(useWorkspace.getState().root, path)) {
        model.dispose();
        viewStates.delete(path);
        useCursorStatus.getState().set(path, null);
      }
    };
  }, [path]);

  useEffect(() => {
    const target = useEditorNavStore.getState().consume(path);
    const editor = editorRef.current;
    if (!target || !editor) return;
    if (target.line > 0) {
      editor.revealLineInCenter(target.line);
      editor.setPosition({ lineNumber: target.line, column: target.column });
    }
    editor.focus();
  }, [nav, path]);

  const onDrop = (e: React.DragEvent) => {
    const assetPath = e.dataTransfer.getData('application/x-vorne-asset');
    const editor = editorRef.current;
    if (!assetPath || !editor) return;
    e.preventDefault();
    const title = e.dataTransfer.getData('text/plain') || baseName(assetPath) || 'asset';
    const link = mediaOf(assetPath)?.kind === 'image' ? `![${title}](${assetPath})` : `[${title}](${assetPath})`;
    const sel = editor.getSelection();
    if (sel) editor.executeEdits('asset-drop', [{ range: sel, text: link }]);
  };

  const rel = relativeTo(root, path).split('/').filter(Boolean);
  return (
    <div className="flex h-full min-h-0 flex-col">
      <div className="flex h-6 shrink-0 items-center gap-1 border-b border-line/60 px-3 font-mono text-[11px] text-fg-dim" data-breadcrumbs>
        {[...rel, ...crumbs].map((c, i) => (
          <span key={i} className={i >= rel.length ? 'text-accent' : ''}>
            {i > 0 && <span className="px-1 opacity-50">{i >= rel.length ? '›' : '/'}</span>}
            {c}
          </span>
        ))}
      </div>
      <div
        ref={host}
        className="min-h-0 flex-1"
        data-editor-path={path}
        onDragOver={(e) => e.dataTransfer.types.includes('application/x-vorne-asset') && e.preventDefault()}
        onDrop={onDrop}
      />
    </div>
  );
}
