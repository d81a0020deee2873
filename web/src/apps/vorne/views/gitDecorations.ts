// Git in the text editor: the blame of the cursor line after its end, 600 ms after the cursor
// stops, and change marks in the gutter against the committed text. A huge buffer gets neither
// while it differs from the committed text, and its conflict blocks are found once per pause.
import { nativeCommands } from '../../../lib/commands.generated';
import { blameText, conflictBlocks, gutterMarks, LruCache, statusAt, type Blame } from '../model/git';
import { isLargeText } from '../model/largeText';
import { lineDiff } from '../model/lineDiff';
import { relativeTo } from '../model/paths';
import { useProjectStore } from '../stores';
import { useGitStatus } from '../git/status';
import { usePendingEdits } from '../review/pending';
import type { monaco } from './monaco';

export const BLAME_DELAY_MS = 600;

const MARKER_LINE = /^(<{7}|={7}|>{7}|\|{7})/m;
export const GUTTER_DELAY_MS = 400;

// By relative path, line and branch; a line without blame is cached too. A file's entries go when
// its text or the committed state changes.
const blameCache = new LruCache<Blame | null>(200);
// Questions on their way, by the same key: a line asked again before the answer came asks once.
const blameAsked = new Map<string, Promise<Blame | null>>();

/**
 * A text as a CSS string. Annotations after a line are drawn by the stylesheet, not written into the
 * line: text the editor holds in a line is a place the caret can go (End puts it after the
 * annotation), and the view scrolled sideways to show a caret there.
 */
export function cssString(text: string): string {
  return `"${text.replace(/[\u0000-\u001f\u007f]/g, ' ').replace(/[\\"]/g, (c) => `\\${c}`)}"`;
}

function asBlame(v: unknown): Blame | null {
  const b = v as Partial<Blame> | null;
  if (!b || typeof b.author !== 'string') return null;
  return { author: b.author, time: Number(b.time) || 0, summary: String(b.summary ?? '') };
}

export function attachGit(
  m: typeof monaco,
  editor: monaco.editor.IStandaloneCodeEditor,
  model: monaco.editor.ITextModel,
  path: string,
): () => void {
  const blameDeco = editor.createDecorationsCollection();
  const gutterDeco = editor.createDecorationsCollection();
  const conflictDeco = editor.createDecorationsCollection();
  // The blocks a merge left: each side tinted, its markers named. The text is read again only while
  // it holds a line that starts as a marker does, or after a change that leaves one.
  let markersSeen = true;
  const markConflicts = () => {
    if (!markersSeen) return;
    const text = model.getValue();
    markersSeen = MARKER_LINE.test(text);
    conflictDeco.set(
      conflictBlocks(text).flatMap((b) => [
        { range: new m.Range(b.start, 1, b.start, 1), options: { isWholeLine: true, className: 'vorne-conflict-marker', afterContentClassName: 'vorne-blame vorne-conflict-current-label' } },
        ...((b.base ?? b.middle) > b.start + 1 ? [{ range: new m.Range(b.start + 1, 1, (b.base ?? b.middle) - 1, 1), options: { isWholeLine: true, className: 'vorne-conflict-current' } }] : []),
        { range: new m.Range(b.base ?? b.middle, 1, b.middle, 1), options: { isWholeLine: true, className: 'vorne-conflict-marker' } },
        ...(b.end > b.middle + 1 ? [{ range: new m.Range(b.middle + 1, 1, b.end - 1, 1), options: { isWholeLine: true, className: 'vorne-conflict-incoming' } }] : []),
        { range: new m.Range(b.end, 1, b.end, 1), options: { isWholeLine: true, className: 'vorne-conflict-marker', afterContentClassName: 'vorne-blame vorne-conflict-incoming-label' } },
      ]),
    );
  };
  let blameTimer: ReturnType<typeof setTimeout> | undefined;
  let gutterTimer: ReturnType<typeof setTimeout> | undefined;
  let head: string | null = null;
  let live = true;
  // The gutter's marks for one version of the text against one committed text: the gutter and the
  // blame share one diff.
  let marks: { version: number; head: string; list: ReturnType<typeof gutterMarks> } | null = null;
  const marksNow = (committed: string) => {
    const version = model.getAlternativeVersionId();
    if (marks?.version !== version || marks.head !== committed) {
      marks = { version, head: committed, list: gutterMarks(lineDiff(committed, model.getValue())) };
    }
    return marks.list;
  };
  // Whether a change's lines, as they are now, start as a conflict marker does.
  const leavesMarker = (from: number, inserted: string) => {
    const to = Math.min(model.getLineCount(), from + inserted.split('\n').length - 1);
    for (let n = from; n <= to; n++) if (MARKER_LINE.test(model.getLineContent(n))) return true;
    return false;
  };
  const pendingHere = () => path in usePendingEdits.getState().edits;
  const where = () => {
    const root = useProjectStore.getState().active?.root_path;
    return root ? { root, rel: relativeTo(root, path) } : null;
  };

  const showBlame = async () => {
    const pos = editor.getPosition();
    const w = where();
    const git = useGitStatus.getState();
    // A file under review shows the agent's marks instead.
    if (!pos || !w || !git.isRepo || w.rel === path || pendingHere()) return;
    const line = pos.lineNumber;
    // A line changed since the last commit has no blame of its own yet; in a huge buffer which
    // lines changed is not worked out, so only an unchanged one has blame.
    if (head !== null && isLargeText(model) && model.getValue() !== head) return;
    if (head !== null && marksNow(head).some((mk) => mk.kind !== 'deleted' && line >= mk.from && line <= mk.to)) return;
    const key = `${w.rel}\n${line}\n${git.branch}`;
    let blame: Blame | null;
    if (blameCache.has(key)) blame = blameCache.get(key) ?? null;
    else {
      let asked = blameAsked.get(key);
      if (!asked) {
        const question = nativeCommands.gitBlameLine(w.root, w.rel, line).then(asBlame);
        asked = question;
        blameAsked.set(key, question);
        // An answer to a question forgotten meanwhile (the text or HEAD changed) is not kept.
        const settle = (b?: Blame | null) => {
          if (blameAsked.get(key) !== question) return;
          blameAsked.delete(key);
          if (b !== undefined) blameCache.set(key, b);
        };
        question.then(settle, () => settle());
      }
      try {
        blame = await asked;
      } catch {
        return;
      }
    }
    if (!live || editor.getPosition()?.lineNumber !== line || !blame) return;
    const end = model.getLineMaxColumn(line);
    // One annotation per editor: its text is the editor's, the decoration only places it.
    editor.getDomNode()?.style.setProperty('--vorne-blame-text', cssString(blameText(blame, Date.now() / 1000)));
    blameDeco.set([{
      range: new m.Range(line, 1, line, end),
      options: { afterContentClassName: 'vorne-blame vorne-blame-line' },
    }]);
  };

  const redrawGutter = () => {
    gutterTimer = undefined;
    if (!live) return;
    if (isLargeText(model)) markConflicts();
    if (head === null || pendingHere() || isLargeText(model)) return gutterDeco.clear();
    const cls = { added: 'vorne-gutter-added', modified: 'vorne-gutter-modified', deleted: 'vorne-gutter-deleted' };
    gutterDeco.set(
      marksNow(head).map((mk) => ({
        range: new m.Range(mk.from, 1, mk.to, 1),
        options: { isWholeLine: true, linesDecorationsClassName: cls[mk.kind] },
      })),
    );
  };
  // The first change after a redraw starts the wait; later ones within it do not restart it.
  const scheduleGutter = () => {
    if (gutterTimer === undefined) gutterTimer = setTimeout(redrawGutter, GUTTER_DELAY_MS);
  };

  const loadHead = async () => {
    const w = where();
    if (!w || !useGitStatus.getState().isRepo || w.rel === path) {
      head = null;
      return redrawGutter();
    }
    try {
      head = await nativeCommands.gitHeadContent(w.root, w.rel);
      // git has no committed text of an ignored or untracked file: it is not all "added".
      const f = statusAt(useGitStatus.getState().files, w.rel);
      if (head === '' && (!f || f.index === '?' || f.index === '!')) head = null;
    } catch {
      head = null;
    }
    if (live) redrawGutter();
  };

  const subs = [
    editor.onDidChangeCursorPosition(() => {
      clearTimeout(blameTimer);
      const line = editor.getPosition()?.lineNumber;
      // The annotation belongs to one line; a move elsewhere drops it at once.
      if (blameDeco.length && blameDeco.getRange(0)?.startLineNumber !== line) blameDeco.clear();
      blameTimer = setTimeout(() => void showBlame(), BLAME_DELAY_MS);
    }),
    model.onDidChangeContent((e) => {
      // Several changes at once (more than one cursor) move each other's lines: read it all again.
      if (!markersSeen) markersSeen = e.changes.length > 1 || e.changes.some((c) => leavesMarker(c.range.startLineNumber, c.text));
      forgetBlame();
      blameDeco.clear();
      // Text read again from disk may leave the cursor line as committed: ask for it once more.
      clearTimeout(blameTimer);
      blameTimer = setTimeout(() => void showBlame(), BLAME_DELAY_MS);
      scheduleGutter();
      // Each key in a huge buffer does not read it all: the gutter's redraw looks for blocks then.
      if (!isLargeText(model)) markConflicts();
    }),
  ];
  const forgetBlame = () => {
    const w = where();
    if (!w) return;
    blameCache.forget(`${w.rel}\n`);
    for (const key of [...blameAsked.keys()]) if (key.startsWith(`${w.rel}\n`)) blameAsked.delete(key);
  };
  // What of the status tells that this file's committed state may have moved.
  const headSign = (s: ReturnType<typeof useGitStatus.getState>) => {
    const w = where();
    const f = w ? s.files[w.rel] : undefined;
    return `${s.branch}\n${s.ahead}\n${s.behind}\n${f ? f.index + f.worktree : ''}`;
  };
  const offGit = useGitStatus.subscribe((s, prev) => {
    if (headSign(s) !== headSign(prev)) {
      forgetBlame();
      // What the annotation says may be gone with the commit (a branch without the file): it is
      // asked for again, not left standing until the caret moves.
      blameDeco.clear();
      clearTimeout(blameTimer);
      blameTimer = setTimeout(() => void showBlame(), BLAME_DELAY_MS);
    }
    if (s.files !== prev.files || s.branch !== prev.branch || s.isRepo !== prev.isRepo) void loadHead();
  });
  const offPending = usePendingEdits.subscribe((s, prev) => {
    if ((path in s.edits) === (path in prev.edits)) return;
    if (path in s.edits) blameDeco.clear();
    redrawGutter();
  });
  void loadHead();
  markConflicts();
  blameTimer = setTimeout(() => void showBlame(), BLAME_DELAY_MS);

  return () => {
    live = false;
    clearTimeout(blameTimer);
    clearTimeout(gutterTimer);
    subs.forEach((s) => s.dispose());
    offGit();
    offPending();
    blameDeco.clear();
    gutterDeco.clear();
    conflictDeco.clear();
  };
}
