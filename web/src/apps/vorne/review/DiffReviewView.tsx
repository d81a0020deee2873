// The "Review: NAME" tab: an agent's pending edit as an inline, read-only diff, stepped through
// hunk by hunk, each kept or reverted, or the whole file at once.
import { useEffect, useMemo, useRef, useState } from 'react';
import { baseName, languageOf } from '../model/descriptors';
import { useWorkspace } from '../stores';
import { monaco, setupMonaco } from '../views/monaco';
import { acceptFile, acceptHunk, rejectFile, rejectHunk } from './actions';
import { hunksOf, shownTexts, stagedThisSession, usePendingEdits } from './pending';
import { earlierVersion, keepUnreviewed, NOT_REVIEWED, revertUnreviewed, type EarlierVersion } from './unreviewed';
import { nativeCommands } from '../../../lib/commands.generated';
import { errorText } from '../../../shell/errors';

const btn = 'shrink-0 whitespace-nowrap rounded px-2 py-0.5 text-[11px] text-fg-dim hover:bg-white/10 hover:text-fg disabled:opacity-40';

export function DiffReviewView({ path }: { path: string }) {
  const e = usePendingEdits((s) => s.edits[path]);
  const hunks = useMemo(() => (e ? hunksOf(e) : []), [e]);
  const [index, setIndex] = useState(0);
  const editorRef = useRef<monaco.editor.IStandaloneDiffEditor | null>(null);
  const current = Math.min(index, Math.max(0, hunks.length - 1));

  const reveal = (i: number) => {
    const h = hunks[i];
    const mod = editorRef.current?.getModifiedEditor();
    if (!h || !mod) return;
    const line = Math.max(1, h.newStart + 1);
    mod.revealLineInCenter(line);
    mod.setScrollLeft(0);
  };
  const go = (step: number) => {
    const n = hunks.length;
    const next = (((current + step) % n) + n) % n;
    setIndex(next);
    reveal(next);
  };

  if (!e) {
    if (!stagedThisSession(path)) return <UnreviewedAfterQuit path={path} />;
    return (
      <div className="flex h-full items-center justify-center text-[12px] text-fg-dim" data-review-done>
        Reviewed — no pending change for this file.
      </div>
    );
  }
  const added = hunks.reduce((s, h) => s + h.newLines.length, 0);
  const removed = hunks.reduce((s, h) => s + h.origLines.length, 0);
  const many = hunks.length > 1;
  return (
    <div className="flex h-full min-h-0 flex-col" data-diff-review={path}>
      {/* The toolbar wraps onto more rows in a narrow column, so that every button stays in reach. */}
      <div className="flex min-h-8 shrink-0 flex-wrap items-center gap-x-2 gap-y-1 border-b border-line/60 bg-panel/60 px-3 py-1 text-[12px]" data-review-toolbar>
        <span className="min-w-0 truncate font-semibold text-fg">{baseName(path)}</span>
        {e.isNew ? (
          <span className="rounded bg-accent/20 px-1.5 text-[10px] text-accent" data-review-new>new file</span>
        ) : (
          <span className="shrink-0 font-mono text-[11px]" data-review-counts>
            <span className="text-accent">+{added}</span> <span className="text-red-400">−{removed}</span>
          </span>
        )}
        <span className="flex-1" />
        {many && (
          <span className="flex min-w-0 flex-wrap items-center gap-x-2 gap-y-1">
            <button className={btn} title="Previous change" aria-label="Previous change" onClick={() => go(-1)} data-hunk-prev>↑</button>
            <span className="font-mono text-[11px] text-fg-dim" data-hunk-position>{current + 1}/{hunks.length}</span>
            <button className={btn} title="Next change" aria-label="Next change" onClick={() => go(1)} data-hunk-next>↓</button>
            <button className={btn} title="Revert this change" onClick={() => void rejectHunk(path, current)} data-hunk-reject>Revert this change</button>
            <button className={`${btn} text-accent`} title="Keep this change" onClick={() => acceptHunk(path, current)} data-hunk-accept>Keep this change</button>
          </span>
        )}
        <span className="flex min-w-0 flex-wrap items-center gap-x-2 gap-y-1">
        <button className={btn} title={many ? 'Discard all remaining changes' : 'Discard this change'} onClick={() => void rejectFile(path)} data-review-reject>
          ↺ {many ? 'Reject all' : 'Reject'}
        </button>
        <button
          className={`${btn} text-accent`}
          title={many ? 'Keep all remaining changes' : 'Keep this change'}
          onClick={() => {
            acceptFile(path);
            useWorkspace.getState().openTab({ kind: 'file', path }, { preferRole: 'editor' });
          }}
          data-review-accept
        >
          ✓ {many ? 'Accept all' : 'Accept'}
        </button>
        </span>
      </div>
      <DiffHost path={path} {...shownTexts(e)} editorRef={editorRef} />
    </div>
  );
}

type Loaded = { earlier: EarlierVersion | null; onDisk: string | null; error: string | null };

function UnreviewedAfterQuit({ path }: { path: string }) {
  const editorRef = useRef<monaco.editor.IStandaloneDiffEditor | null>(null);
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    let live = true;
    void (async () => {
      let earlier: EarlierVersion | null = null;
      let error: string | null = null;
      try {
        earlier = await earlierVersion(path);
      } catch (err) {
        error = errorText(err);
      }
      const onDisk = await nativeCommands.readFile(path).catch(() => null);
      if (live) setLoaded({ earlier, onDisk, error });
    })();
    return () => {
      live = false;
    };
  }, [path]);
  const earlier = loaded?.earlier ?? null;
  return (
    <div className="flex h-full min-h-0 flex-col" data-review-unreviewed={path}>
      <div className="flex min-h-8 shrink-0 flex-wrap items-center gap-x-2 gap-y-1 border-b border-line/60 bg-panel/60 px-3 py-1 text-[12px]" data-review-toolbar>
        <span className="min-w-0 truncate font-semibold text-fg">{baseName(path)}</span>
        <span className="min-w-0 text-amber-200" data-review-not-reviewed>{NOT_REVIEWED}</span>
        <span className="flex-1" />
        <button className={btn} disabled={busy || !earlier} data-review-revert
          title={earlier ? (earlier.existed ? 'Put back the version the checkpoint kept from before the agent\'s edit' : 'Delete the file the agent made') : 'No checkpoint holds an earlier version of this file'}
          onClick={() => {
            if (!earlier) return;
            setBusy(true);
            void revertUnreviewed(path, earlier).finally(() => setBusy(false));
          }}>↺ Revert</button>
        <button className={`${btn} text-accent`} disabled={busy} title="Keep the agent's version" onClick={() => keepUnreviewed(path)} data-review-keep>✓ Keep</button>
      </div>
      {loaded && !earlier ? (
        <div className="px-3 py-2 text-[11px] text-fg-dim" data-review-no-earlier>
          {loaded.error ? `The checkpoints could not be read: ${loaded.error}` : 'No checkpoint holds an earlier version of this file, so only Keep is possible.'}
        </div>
      ) : null}
      {loaded && earlier ? (
        <DiffHost path={path} original={earlier.existed ? earlier.content : ''} updated={loaded.onDisk ?? ''} editorRef={editorRef} />
      ) : null}
    </div>
  );
}

// Diff editors are lent and given back, never disposed: the component's shared hover service keeps
// the instantiation scope of the last editor made, and a disposed diff editor would take it along,
// breaking every later completion list.
const spare: { editor: monaco.editor.IStandaloneDiffEditor; node: HTMLDivElement }[] = [];

function borrowDiffEditor(m: typeof monaco) {
  const kept = spare.pop();
  if (kept) return kept;
  const node = document.createElement('div');
  node.style.cssText = 'position:absolute;inset:0';
  const editor = m.editor.createDiffEditor(node, {
    theme: 'vorne-neon',
    automaticLayout: true,
    renderSideBySide: false,
    readOnly: true,
    originalEditable: false,
    renderGutterMenu: false,
    minimap: { enabled: false },
    renderOverviewRuler: false,
    hideUnchangedRegions: { enabled: true, revealLineCount: 5, contextLineCount: 4, minimumLineCount: 6 },
    wordWrap: 'on',
    lineNumbersMinChars: 3,
    diffAlgorithm: 'advanced',
    fontSize: 12.5,
    scrollBeyondLastLine: false,
  });
  return { editor, node };
}

function DiffHost({ path, original, updated, editorRef }: {
  path: string;
  original: string;
  updated: string;
  editorRef: React.MutableRefObject<monaco.editor.IStandaloneDiffEditor | null>;
}) {
  const host = useRef<HTMLDivElement>(null);
  const models = useRef<{ a: monaco.editor.ITextModel; b: monaco.editor.ITextModel } | null>(null);

  useEffect(() => {
    const m = setupMonaco();
    const language = languageOf(path);
    const a = m.editor.createModel(original, language);
    const b = m.editor.createModel(updated, language);
    const lent = borrowDiffEditor(m);
    host.current!.appendChild(lent.node);
    lent.editor.setModel({ original: a, modified: b });
    lent.editor.layout();
    editorRef.current = lent.editor;
    models.current = { a, b };
    return () => {
      lent.editor.setModel(null);
      lent.node.remove();
      spare.push(lent);
      a.dispose();
      b.dispose();
      editorRef.current = null;
      models.current = null;
    };
    // The texts follow below without a new editor.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [path]);

  useEffect(() => {
    const ms = models.current;
    if (!ms) return;
    if (ms.a.getValue() !== original) ms.a.setValue(original);
    if (ms.b.getValue() !== updated) ms.b.setValue(updated);
  }, [original, updated]);

  return <div ref={host} className="relative min-h-0 flex-1" data-diff-editor />;
}
