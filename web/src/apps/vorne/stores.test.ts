import { beforeEach, describe, expect, it, vi } from 'vitest';

const disk = new Map<string, string>();
const writes: { path: string; contents: string }[] = [];
let failNext = false;
let hold: Promise<void> | null = null;

vi.mock('../../lib/commands.generated', () => ({
  nativeCommands: {
    saveFileAtomic: async (path: string, contents: string) => {
      if (hold) await hold;
      writes.push({ path, contents });
      if (failNext) {
        failNext = false;
        throw 'Permission denied';
      }
      disk.set(path, contents);
      return null;
    },
    readFile: async (path: string) => {
      const text = disk.get(path);
      if (text === undefined) throw `No such file: ${path}`;
      return text;
    },
  },
}));
vi.mock('../../lib/db/projects', () => ({ logActivity: async () => {} }));

const {
  attachTextSource, bufferText, copyBase, detachTextSource, restoreUnsaved, saveFile, textFingerprint, useBuffers, isDirtyBuffer, useWorkspace, SAVE_FAILED_TITLE,
} = await import('./stores');
const { saveAll, throttledBump, matchProject, closeTabAsking } = await import('./plugin');
const { useChoices } = await import('./choice');
const L = await import('./model/layout');
const { useToasts } = await import('../../shell/toasts');
const { editorBusy } = await import('../../lib/busy');

const P = '/p/a.ts';
const buf = () => useBuffers.getState().buffers[P];

beforeEach(() => {
  disk.clear();
  writes.length = 0;
  failNext = false;
  hold = null;
  useBuffers.setState({ buffers: {} });
  useToasts.setState({ visible: [], queued: [], history: [] });
  useBuffers.getState().markLoaded(P, 'one');
  disk.set(P, 'one');
});

/** Answers the next question the editor asks with the button of that value (null: Cancel). */
async function answer(value: string | null): Promise<string> {
  await vi.waitFor(() => expect(useChoices.getState().queue).toHaveLength(1));
  const q = useChoices.getState().queue[0];
  q.answer(value);
  return `${q.title} | ${q.choices.map((c) => c.label).join(', ')}`;
}

describe('saving a buffer', () => {
  it('writes the text of the moment; typing meanwhile stays unsaved and the busy key is held until done', async () => {
    let release!: () => void;
    hold = new Promise((r) => (release = r));
    useBuffers.getState().update(P, 'two');
    const saved = saveFile(P);
    expect(editorBusy.isBusy(`file-save:${P}`)).toBe(true);
    useBuffers.getState().update(P, 'three');
    release();
    expect(await saved).toBe(true);
    expect(disk.get(P)).toBe('two');
    expect(buf().original).toBe('two');
    expect(bufferText(P)).toBe('three');
    expect(isDirtyBuffer(buf())).toBe(true);
    expect(editorBusy.isBusy(`file-save:${P}`)).toBe(false);
  });

  it('runs saves of one path in order, so the newer text lands last', async () => {
    let release!: () => void;
    hold = new Promise((r) => (release = r));
    useBuffers.getState().update(P, 'two');
    const first = saveFile(P);
    useBuffers.getState().update(P, 'three');
    const second = saveFile(P);
    release();
    expect(await Promise.all([first, second])).toEqual([true, true]);
    expect(writes.map((w) => w.contents)).toEqual(['two', 'three']);
    expect(isDirtyBuffer(buf())).toBe(false);
  });

  it('a failed save says so, answers false and keeps the edits unsaved; the retry writes the newer text', async () => {
    useBuffers.getState().update(P, 'two');
    failNext = true;
    expect(await saveFile(P)).toBe(false);
    expect(isDirtyBuffer(buf())).toBe(true);
    const toasts = useToasts.getState().visible;
    expect(toasts.map((t) => [t.kind, t.title, t.body])).toEqual([
      ['error', SAVE_FAILED_TITLE, 'Permission denied\nCheck your editor buffer and retry Save before quitting. No successful save was acknowledged.'],
    ]);
    useBuffers.getState().update(P, 'two more');
    expect(await saveFile(P)).toBe(true);
    expect(disk.get(P)).toBe('two more');
    // The failure it reported no longer holds: its toast goes.
    expect(useToasts.getState().visible).toEqual([]);
  });

  it('refuses a buffer that was never read', async () => {
    useBuffers.getState().update('/p/new.ts', 'x');
    expect(await saveFile('/p/new.ts')).toBe(false);
    expect(writes).toEqual([]);
  });

  it('Save All writes a file shown in two split panels once', async () => {
    useWorkspace.getState().resetLayout();
    useWorkspace.getState().openTab({ kind: 'file', path: P });
    useWorkspace.getState().splitFocusedPanel();
    useBuffers.getState().update(P, 'edited');
    expect(await saveAll()).toBe(true);
    expect(writes).toEqual([{ path: P, contents: 'edited' }]);
  });
});

/**
 * An editor's model as the buffer sees it: versions as the editor numbers them (an undo gives the
 * earlier state's number back), the whole text counted each time it is read.
 */
function heldModel(path: string, text: string) {
  const states = [{ text, version: 1 }];
  let at = 0;
  let last = 1;
  const m = {
    reads: 0,
    source: {
      text: () => {
        m.reads++;
        return states[at].text;
      },
      length: () => states[at].text.length,
      version: () => states[at].version,
      replace: (t: string) => m.type(t),
    },
    type(t: string) {
      states.splice(at + 1);
      states.push({ text: t, version: ++last });
      at++;
      useBuffers.getState().changed(path);
    },
    undo() {
      at--;
      useBuffers.getState().changed(path);
    },
  };
  attachTextSource(path, m.source);
  return m;
}

describe('a buffer held by an editor', () => {
  let m: ReturnType<typeof heldModel>;
  beforeEach(() => {
    m = heldModel(P, 'one');
    m.reads = 0;
    return () => detachTextSource(P, m.source);
  });

  it('reads no text while typing, and is clean again after undoing back to the saved text', () => {
    for (const t of ['one!', 'one!!', 'one!!!']) m.type(t);
    expect(isDirtyBuffer(buf())).toBe(true);
    m.undo();
    m.undo();
    m.undo();
    expect(isDirtyBuffer(buf())).toBe(false);
    expect(m.reads).toBe(0);
    // Typed and taken back by hand: the same length, so the text is compared once.
    m.type('one?');
    m.type('one');
    expect(isDirtyBuffer(buf())).toBe(false);
    expect(m.reads).toBe(1);
  });

  it('hands the newest text to a save and to the recovery copies, and a save while typing leaves the later keys unsaved', async () => {
    m.type('two');
    let release!: () => void;
    hold = new Promise((r) => (release = r));
    const saved = saveFile(P);
    m.type('three');
    expect(bufferText(P)).toBe('three');
    release();
    expect(await saved).toBe(true);
    expect(disk.get(P)).toBe('two');
    expect(isDirtyBuffer(buf())).toBe(true);
    m.undo();
    expect(isDirtyBuffer(buf())).toBe(false);
  });

  it('takes text read from disk as an edit of the model, and keeps the model when it lets go', () => {
    useBuffers.getState().markLoaded(P, 'from disk');
    expect(m.source.text()).toBe('from disk');
    expect(isDirtyBuffer(buf())).toBe(false);
    m.undo();
    expect(isDirtyBuffer(buf())).toBe(true);
    m.type('last words');
    detachTextSource(P, m.source);
    expect(bufferText(P)).toBe('last words');
    expect(isDirtyBuffer(buf())).toBe(true);
  });
});

describe('unsaved text of the last session', () => {
  it('goes back into its tab unsaved when read, or at once while clean; edits since and a copy that was saved are left alone', () => {
    const cases: { name: string; before: (p: string) => void; copy: string; after?: (p: string) => void; text: string; dirty: boolean }[] = [
      { name: 'read after', before: () => {}, copy: 'mine', after: (p) => useBuffers.getState().markLoaded(p, 'disk'), text: 'mine', dirty: true },
      { name: 'clean before', before: (p) => useBuffers.getState().markLoaded(p, 'disk'), copy: 'mine', text: 'mine', dirty: true },
      { name: 'edited since', before: (p) => (useBuffers.getState().markLoaded(p, 'disk'), useBuffers.getState().update(p, 'typed')),
        copy: 'mine', text: 'typed', dirty: true },
      { name: 'saved copy', before: () => {}, copy: 'disk', after: (p) => useBuffers.getState().markLoaded(p, 'disk'), text: 'disk', dirty: false },
    ];
    for (const c of cases) {
      const p = `/p/${c.name}.ts`;
      c.before(p);
      restoreUnsaved(p, c.copy);
      c.after?.(p);
      expect([bufferText(p), useBuffers.getState().buffers[p]?.dirty], c.name).toEqual([c.text, c.dirty]);
      // Once given back, a later read from disk is the disk's.
      useBuffers.getState().markLoaded(p, 'disk');
      expect(bufferText(p), c.name).toBe('disk');
    }
  });
});

describe('unsaved text of the last session over a file changed meanwhile', () => {
  beforeEach(() => useChoices.setState({ hosts: 1, queue: [] }));
  // Each row: when the copy comes (before the file is read, or into a clean buffer), the version of
  // the file it names, the warning shown, and what its save asks (null: nothing).
  const rows: { name: string; early: boolean; base: string | undefined; warned: string[]; asks: string | null }[] = [
    { name: 'file as the edits were made', early: true, base: textFingerprint('theirs'), warned: [], asks: null },
    { name: 'file changed since', early: true, base: textFingerprint('one'), warned: ['a.ts changed on disk while Vorne was closed'],
      asks: 'a.ts changed on disk | Reload from Disk, Overwrite' },
    { name: 'file changed since, copy after the read', early: false, base: textFingerprint('one'), warned: ['a.ts changed on disk while Vorne was closed'],
      asks: 'a.ts changed on disk | Reload from Disk, Overwrite' },
    { name: 'copy that does not name its version', early: true, base: undefined, warned: ['a.ts may have changed on disk while Vorne was closed'],
      asks: 'a.ts may have changed on disk | Reload from Disk, Overwrite' },
  ];
  it.each(rows)('$name', async (r) => {
    useBuffers.getState().drop(P);
    disk.set(P, 'theirs');
    if (r.early) restoreUnsaved(P, 'mine', r.base);
    useBuffers.getState().markLoaded(P, 'theirs');
    if (!r.early) restoreUnsaved(P, 'mine', r.base);
    expect([bufferText(P), isDirtyBuffer(buf())]).toEqual(['mine', true]);
    expect(useToasts.getState().visible.map((t) => t.title)).toEqual(r.warned);
    if (r.asks === null) {
      expect(await saveFile(P)).toBe(true);
      expect(useChoices.getState().queue).toEqual([]);
      expect(disk.get(P)).toBe('mine');
      return;
    }
    // Kept: nothing written, and a copy taken now still names the version the edits were made from.
    let saved = saveFile(P);
    expect(await answer(null)).toBe(r.asks);
    expect(await saved).toBe(false);
    expect([disk.get(P), isDirtyBuffer(buf()), copyBase(P)]).toEqual(['theirs', true, r.base]);
    saved = saveFile(P);
    await answer('overwrite');
    expect(await saved).toBe(true);
    expect([disk.get(P), isDirtyBuffer(buf())]).toEqual(['mine', false]);
    // The warning no longer holds once the file has the edits.
    expect(useToasts.getState().visible).toEqual([]);
    // Written: the next edits are made from the text now on disk and save without asking.
    useBuffers.getState().update(P, 'mine, more');
    expect(copyBase(P)).toBe(textFingerprint('mine'));
    expect(await saveFile(P)).toBe(true);
    expect(useChoices.getState().queue).toEqual([]);
  });
});

describe('editor helpers', () => {
  it('many refresh events within the wait make one bump', () => {
    vi.useFakeTimers();
    const bump = vi.fn();
    const t = throttledBump(bump, 750);
    for (let i = 0; i < 5; i++) t.hit();
    vi.advanceTimersByTime(749);
    expect(bump).not.toHaveBeenCalled();
    t.hit();
    vi.advanceTimersByTime(1);
    expect(bump).toHaveBeenCalledTimes(1);
    t.hit();
    vi.advanceTimersByTime(750);
    expect(bump).toHaveBeenCalledTimes(2);
    vi.useRealTimers();
  });

  it('matches a project by id, exact name, name in any case, then part of a name', () => {
    const ps = [
      { id: '01A', name: 'Website', root_path: '/w', last_opened_at: 0 },
      { id: '01B', name: 'web', root_path: '/x', last_opened_at: 0 },
      { id: '01C', name: 'Tools', root_path: '/t', last_opened_at: 0 },
    ];
    expect(matchProject(ps, 'web')?.id).toBe('01B');
    expect(matchProject(ps, 'WEB')?.id).toBe('01B');
    expect(matchProject(ps, 'site')?.id).toBe('01A');
    expect(matchProject(ps, '01C')?.id).toBe('01C');
    expect(matchProject(ps, 'nomatch')).toBeNull();
  });
});

describe('rename refusals', () => {
  it.each<[string, string, boolean, string | null]>([
    ['a dirty file itself', '/p/src/a.ts', false, 'dirty'],
    ['a folder with a dirty file inside', '/p/src', true, 'dirty'],
    ['a folder with a clean open file inside', '/p/lib', true, 'open'],
    ['a clean open file itself', '/p/lib/x.ts', false, null],
    ['a folder whose name only starts like the dirty one', '/p/sr', true, null],
    ['a sibling folder of the same prefix', '/p/src2', true, null],
  ])('%s', async (_name, path, isDir, want) => {
    const { renameRefusal, RENAME_DIRTY, RENAME_OPEN } = await import('./views/FileTree');
    useBuffers.setState({ buffers: {} });
    useBuffers.getState().markLoaded('/p/src/a.ts', 'x');
    useBuffers.getState().update('/p/src/a.ts', 'y');
    useBuffers.getState().markLoaded('/p/lib/x.ts', 'clean');
    useWorkspace.getState().resetLayout();
    useWorkspace.getState().openTab({ kind: 'file', path: '/p/lib/x.ts' });
    expect(renameRefusal(path, isDir)).toBe(want === 'dirty' ? RENAME_DIRTY : want === 'open' ? RENAME_OPEN : null);
  });

  it.each<[string, boolean, string]>([
    ['main.ts', false, 'main'],
    ['a.test.tsx', false, 'a.test'],
    ['.gitignore', false, '.gitignore'],
    ['Makefile', false, 'Makefile'],
    ['lib.v2', true, 'lib.v2'],
  ])('renaming %s (folder: %s) selects "%s" first', async (name, isDir, stem) => {
    const { nameStemLength } = await import('./views/FileTree');
    expect(name.slice(0, nameStemLength({ name, is_dir: isDir }))).toBe(stem);
  });
});

describe('no edit is lost silently', () => {
  beforeEach(() => useChoices.setState({ hosts: 1, queue: [] }));

  it.each<[string | null, string, string, boolean]>([
    [null, 'changed on disk', 'mine', false],
    ['reload', 'changed on disk', 'theirs', false],
    ['overwrite', 'mine', 'mine', true],
  ])('saving over a file changed on disk asks first; answered %s the disk holds "%s"', async (choice, onDisk, buffer, result) => {
    useBuffers.getState().update(P, 'mine');
    disk.set(P, 'theirs');
    const saved = saveFile(P);
    expect(await answer(choice)).toBe('a.ts changed on disk | Reload from Disk, Overwrite');
    expect(await saved).toBe(result);
    expect(disk.get(P)).toBe(onDisk === 'changed on disk' ? 'theirs' : onDisk);
    expect(bufferText(P)).toBe(buffer);
    expect(isDirtyBuffer(buf())).toBe(choice === null);
  });

  it('asks before writing back a file deleted on disk, and saves an unchanged file without asking', async () => {
    useBuffers.getState().update(P, 'mine');
    disk.delete(P);
    const saved = saveFile(P);
    expect(await answer(null)).toBe('a.ts is gone from disk | Overwrite');
    expect(await saved).toBe(false);
    expect(disk.has(P)).toBe(false);
    disk.set(P, 'one');
    expect(await saveFile(P)).toBe(true);
    expect(useChoices.getState().queue).toEqual([]);
    // Without the editor window nobody can answer: nothing is written.
    useChoices.setState({ hosts: 0 });
    disk.set(P, 'theirs');
    useBuffers.getState().update(P, 'mine again');
    expect(await saveFile(P)).toBe(false);
    expect(disk.get(P)).toBe('theirs');
  });

  it.each<[string | null, boolean, string]>([
    ['save', false, 'mine'],
    ['discard', false, 'one'],
    [null, true, 'one'],
  ])('closing a dirty tab offers Save, Don\'t Save and Cancel; %s leaves the tab open: %s', async (choice, open, onDisk) => {
    useWorkspace.getState().resetLayout();
    const id = useWorkspace.getState().openTab({ kind: 'file', path: P });
    useBuffers.getState().update(P, 'mine');
    const closing = closeTabAsking(id);
    expect(await answer(choice)).toBe("Unsaved changes | Save, Don't Save");
    await closing;
    expect(!!L.findTabIn(useWorkspace.getState().root, id)).toBe(open);
    expect(disk.get(P)).toBe(onDisk);
    expect(!!buf()).toBe(open);
  });

  it('closing one of two split tabs of a dirty file asks nothing and keeps the edits; closing the last one asks', async () => {
    useWorkspace.getState().resetLayout();
    useWorkspace.getState().openTab({ kind: 'file', path: P });
    useWorkspace.getState().splitFocusedPanel();
    const [first, second] = L.allTabs(useWorkspace.getState().root).filter((t) => t.descriptor.kind === 'file').map((t) => t.id);
    expect(second).toBeDefined();
    useBuffers.getState().update(P, 'mine');
    await closeTabAsking(first);
    expect(useChoices.getState().queue).toEqual([]);
    expect(L.findTabIn(useWorkspace.getState().root, first)).toBeNull();
    expect([bufferText(P), isDirtyBuffer(buf())]).toEqual(['mine', true]);
    const closing = closeTabAsking(second);
    expect(await answer(null)).toBe("Unsaved changes | Save, Don't Save");
    await closing;
    expect([!!L.findTabIn(useWorkspace.getState().root, second), bufferText(P)]).toEqual([true, 'mine']);
  });
});

describe('Find in Files rows', () => {
  it('lists a line with three matches once, each match highlighted', async () => {
    const { highlightParts, onePerLine } = await import('./views/SearchView');
    const rows = onePerLine([
      { line: 4, column: 1, preview: 'ab ab AB' },
      { line: 4, column: 4, preview: 'ab ab AB' },
      { line: 4, column: 7, preview: 'ab ab AB' },
      { line: 9, column: 2, preview: ' ab' },
    ]);
    expect(rows.map((r) => [r.line, r.column])).toEqual([[4, 1], [9, 2]]);
    expect(highlightParts('ab ab AB', 'ab', false).filter((p) => p.hit).map((p) => p.text)).toEqual(['ab', 'ab', 'AB']);
    expect(highlightParts('ab ab AB', 'ab', true).map((p) => [p.text, p.hit])).toEqual([['ab', true], [' ', false], ['ab', true], [' AB', false]]);
  });
});
