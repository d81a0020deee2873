// The editor's stores: projects, the workspace layout, file buffers and their saving, and the small
// stores the views share (file-system version, navigation, cursor, selection, quick open, preview).
import { create } from 'zustand';
import { ulid } from '../../lib/ulid';
import { execute } from '../../lib/db';
import { editorBusy } from '../../lib/busy';
import { nativeCommands } from '../../lib/commands.generated';
import { getProjectById, getProjectByPath, listProjects, upsertProject, deleteProject, logActivity } from '../../lib/db/projects';
import { lastProjectKey, previewKey, parsePreview, DEFAULT_PREVIEW, type PreviewSettings } from '../../lib/state/editor';
import { saveKey } from '../../lib/state/values';
import { removeToast, toast } from '../../shell/toasts';
import { errorText } from '../../shell/errors';
import { baseName, type Descriptor, type Role } from './model/descriptors';
import * as L from './model/layout';
import type { HistoryEntry } from './model/quickOpen';
import { projectTree, type TreeNode } from './projectTree';

// ---- busy operations ------------------------------------------------------------------------

export const BUSY = {
  'project-state-save': 'Wait for Vorne to finish saving project state before disabling the plugin.',
  'project-open': 'Wait for Vorne to finish opening the project before disabling the plugin.',
  'project-recents-load': "Wait for Vorne's recent projects to finish loading before disabling the plugin.",
  'project-home': 'Wait for Vorne to finish closing the project before disabling the plugin.',
  'project-remove': 'Wait for Vorne to finish updating recent projects before disabling the plugin.',
  'project-switch': 'Wait for Vorne to finish switching projects before disabling the plugin.',
  'file-tree-load': "Wait for Vorne's file tree to finish loading before disabling the plugin.",
  'file-create': 'Wait for Vorne to finish creating the file before disabling the plugin.',
  'folder-create': 'Wait for Vorne to finish creating the folder before disabling the plugin.',
  'path-rename': 'Wait for Vorne to finish renaming the path before disabling the plugin.',
  'path-delete': 'Wait for Vorne to finish deleting the path before disabling the plugin.',
  'file-save': 'Wait for Vorne to finish saving files before disabling the plugin.',
  'layout-save': 'Wait for the Vorne workspace layout to finish saving before disabling the plugin.',
  'layout-load': 'Wait for the Vorne workspace layout to finish loading before disabling the plugin.',
} as const;

export const busy = <T>(key: keyof typeof BUSY, work: () => T | Promise<T>): Promise<T> =>
  editorBusy.run(key, BUSY[key], work);

// ---- projects --------------------------------------------------------------------------------

export interface Project {
  id: string;
  name: string;
  root_path: string;
  last_opened_at: number;
}

function asProject(r: Record<string, unknown> | null): Project | null {
  if (!r || typeof r.id !== 'string' || typeof r.root_path !== 'string') return null;
  return { id: r.id, name: String(r.name ?? ''), root_path: r.root_path, last_opened_at: Number(r.last_opened_at) || 0 };
}

interface ProjectState {
  active: Project | null;
  recents: Project[];
  setActive(p: Project | null): void;
  loadRecents(): Promise<void>;
  openProjectAtPath(path: string): Promise<Project>;
  switchToProject(p: Project): Promise<void>;
  hydrateFromId(id: string | null): Promise<void>;
  goHome(): Promise<void>;
  removeRecent(id: string): Promise<void>;
  renameProject(id: string, name: string): Promise<void>;
}

const storeLastProject = (id: string | null) =>
  saveKey(lastProjectKey, id).catch((e) => console.error('[vorne] last project not stored', errorText(e)));

export const useProjectStore = create<ProjectState>((set, get) => ({
  active: null,
  recents: [],
  setActive(p) {
    set({ active: p });
    void storeLastProject(p?.id ?? null);
  },
  loadRecents: () =>
    busy('project-recents-load', async () => {
      try {
        const rows = await listProjects();
        set({ recents: rows.map(asProject).filter((p): p is Project => p !== null) });
      } catch (e) {
        console.error('[vorne] recent projects not loaded', errorText(e));
      }
    }),
  openProjectAtPath: (path) =>
    busy('project-open', async () => {
      const now = Date.now();
      const found = asProject(await getProjectByPath(path));
      const p: Project = found ? { ...found, last_opened_at: now } : { id: ulid(), name: baseName(path), root_path: path, last_opened_at: now };
      await upsertProject(p);
      get().setActive(p);
      await get().loadRecents();
      return p;
    }),
  switchToProject: (p) =>
    busy('project-switch', async () => {
      if (get().active?.id === p.id) return;
      const next = { ...p, last_opened_at: Date.now() };
      await upsertProject(next);
      get().setActive(next);
      await get().loadRecents();
    }),
  async hydrateFromId(id) {
    if (id) {
      const p = asProject(await getProjectById(id).catch(() => null));
      if (p) set({ active: p });
    }
    await get().loadRecents();
  },
  goHome: () =>
    busy('project-home', async () => {
      set({ active: null });
      await storeLastProject(null);
    }),
  removeRecent: (id) =>
    busy('project-remove', async () => {
      try {
        await deleteProject(id);
      } catch (e) {
        console.error('[vorne] project not removed', errorText(e));
      }
      if (get().active?.id === id) {
        set({ active: null });
        await storeLastProject(null);
      }
      await get().loadRecents();
    }),
  // By id: the upsert only refreshes the open time of a known folder, so it cannot rename.
  renameProject: (id, name) =>
    busy('project-state-save', async () => {
      await execute('UPDATE projects SET name = $1 WHERE id = $2', [name, id]);
      const a = get().active;
      if (a?.id === id) set({ active: { ...a, name } });
      await get().loadRecents();
    }),
}));

// ---- workspace -------------------------------------------------------------------------------

interface WorkspaceState extends L.LayoutState {
  /** Grows with every change that is to be saved. */
  revision: number;
  openTab(d: Descriptor, opts?: L.OpenOptions): string;
  closeTab(tabId: string): void;
  closeTabsWhere(pred: (t: L.Tab) => boolean): void;
  setActiveTab(panelId: string, tabId: string): void;
  cycleActive(panelId: string, step: number): void;
  setLabel(tabId: string, label: string): void;
  focusPanel(panelId: string): void;
  splitFocusedPanel(): void;
  moveTabToPanel(tabId: string, panelId: string): void;
  dropTabOnPanel(tabId: string, panelId: string, zone: L.Zone): void;
  togglePanelByRole(role: Role): void;
  closePanel(panelId: string): void;
  setSplitSizes(splitId: string, sizes: number[]): void;
  resetLayout(factory?: (newId: L.NewId) => L.LayoutNode): void;
  hydrate(state: L.LayoutState, save: boolean): void;
}

const layoutOf = (s: WorkspaceState): L.LayoutState => ({
  root: s.root,
  focusedPanelId: s.focusedPanelId,
  lastFilePanelId: s.lastFilePanelId,
  hiddenPanels: s.hiddenPanels,
});

export const useWorkspace = create<WorkspaceState>((set, get) => {
  const apply = (next: L.LayoutState) => {
    if (next === layoutOf(get()) || (next.root === get().root && next.focusedPanelId === get().focusedPanelId && next.lastFilePanelId === get().lastFilePanelId && next.hiddenPanels === get().hiddenPanels)) return;
    set({ ...next, revision: get().revision + 1 });
  };
  return {
    ...L.defaultState(ulid),
    revision: 0,
    openTab(d, opts = {}) {
      const { state, tabId } = L.openTab(layoutOf(get()), d, opts, ulid);
      apply(state);
      return tabId;
    },
    closeTab: (id) => apply(L.closeTab(layoutOf(get()), id, ulid)),
    closeTabsWhere: (pred) => apply(L.closeTabsWhere(layoutOf(get()), pred, ulid)),
    setActiveTab: (p, t) => apply(L.setActiveTab(layoutOf(get()), p, t)),
    cycleActive: (p, step) => apply(L.cycleActive(layoutOf(get()), p, step)),
    setLabel: (id, label) => apply(L.updateTab(layoutOf(get()), id, { label })),
    focusPanel: (id) => apply(L.focusPanel(layoutOf(get()), id)),
    splitFocusedPanel: () => apply(L.splitFocusedPanel(layoutOf(get()), ulid)),
    moveTabToPanel: (t, p) => apply(L.dropTabOnPanel(layoutOf(get()), t, p, 'tabs', ulid)),
    dropTabOnPanel: (t, p, z) => apply(L.dropTabOnPanel(layoutOf(get()), t, p, z, ulid)),
    togglePanelByRole: (role) => apply(L.togglePanelByRole(layoutOf(get()), role, ulid)),
    closePanel: (id) => apply(L.closePanel(layoutOf(get()), id, ulid)),
    setSplitSizes: (id, sizes) => apply(L.setSplitSizes(layoutOf(get()), id, sizes)),
    resetLayout(factory = L.defaultVorneLayout) {
      const root = factory(ulid);
      apply({ root, focusedPanelId: L.panelsIn(root)[0]?.id ?? null, lastFilePanelId: null, hiddenPanels: {} });
    },
    hydrate(state, save) {
      set({ ...state, revision: save ? get().revision + 1 : get().revision });
    },
  };
});

export const workspaceLayout = () => layoutOf(useWorkspace.getState());

// ---- file buffers and saving -----------------------------------------------------------------

/**
 * The text of an open buffer while an editor's model holds it: read from there only when someone
 * needs it, so that a key typed costs no copy of the whole text.
 */
export interface TextSource {
  /** The whole text now (a copy). */
  text(): string;
  length(): number;
  /** Equal numbers mean equal text: an undo back to a version gives that version's number again. */
  version(): number;
  /** Sets the whole text as one edit that can be undone. */
  replace(text: string): void;
}

export interface FileBuffer {
  /** The text on disk as last read or written. */
  original: string;
  loaded: boolean;
  /** The text differs from `original`. */
  dirty: boolean;
  /** Grows with every change of the text; the text itself is read with `bufferText`. */
  version: number;
  /** The file on disk no longer holds `original` while the buffer has unsaved edits. */
  diskChanged?: boolean;
  /** The file is gone from the disk; the buffer keeps its text until the tab closes. */
  missing?: boolean;
  /**
   * The unsaved text came back from the last session and was made from another text of the file than
   * `original`: that text's fingerprint, or null when the copy did not say. Its next save asks first.
   */
  earlierBase?: string | null;
}

// A buffer's text lives in its editor's model while it has one, else here.
const detachedTexts = new Map<string, string>();
const textSources = new Map<string, TextSource>();
// The source's version whose text is `original`, where known.
const savedVersions = new Map<string, number>();
// Buffers whose cheap checks could not tell them clean: their text is compared once typing pauses.
const DIRTY_CHECK_MS = 300;
const dirtyChecks = new Map<string, ReturnType<typeof setTimeout>>();

/** The newest text of a buffer, or null without one. */
export function bufferText(path: string): string | null {
  const source = textSources.get(path);
  if (source) return source.text();
  return detachedTexts.get(path) ?? null;
}

/** The length of a buffer's text, without reading it. */
export const bufferLength = (path: string): number => textSources.get(path)?.length() ?? detachedTexts.get(path)?.length ?? 0;

/**
 * Whether a source's text differs from `original`. The version saved and the length answer almost
 * every key at once; text of the same length is compared, at once while small, after a pause in a
 * large buffer (`null`: not known yet).
 */
function sourceDirty(path: string, source: TextSource, original: string, now: boolean): boolean | null {
  if (source.version() === savedVersions.get(path)) return false;
  if (source.length() !== original.length) return true;
  if (now || source.length() <= LARGE_BUFFER_CHARS) return source.text() !== original;
  return null;
}

const LARGE_BUFFER_CHARS = 1_000_000;

interface BufferState {
  buffers: Record<string, FileBuffer>;
  /** Sets the text of a buffer that no editor holds, or tells a held one's text. */
  update(path: string, contents: string): void;
  /** The text of a buffer's source changed. */
  changed(path: string): void;
  markLoaded(path: string, text: string): void;
  /** The disk holds `text`, the buffer's text as of `version` (its source's, when it has one). */
  markSaved(path: string, text: string, version?: number): void;
  markDiskChanged(path: string, changed: boolean): void;
  markMissing(path: string, missing: boolean): void;
  /** The buffer's unsaved text was made from another text of the file (see `FileBuffer.earlierBase`). */
  markEarlierBase(path: string, base: string | null): void;
  drop(path: string): void;
}

/** A short fingerprint of a text: its length and a 64-bit hash of its UTF-16 units. */
export function textFingerprint(text: string): string {
  let h1 = 0xdeadbeef;
  let h2 = 0x41c6ce57;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    h1 = Math.imul(h1 ^ c, 2654435761);
    h2 = Math.imul(h2 ^ c, 1597334677);
  }
  h1 = Math.imul(h1 ^ (h1 >>> 16), 2246822507) ^ Math.imul(h2 ^ (h2 >>> 13), 3266489909);
  h2 = Math.imul(h2 ^ (h2 >>> 16), 2246822507) ^ Math.imul(h1 ^ (h1 >>> 13), 3266489909);
  const hex = (n: number) => (n >>> 0).toString(16).padStart(8, '0');
  return `${text.length}:${hex(h2)}${hex(h1)}`;
}

// The fingerprint of each buffer's `original`, taken once per text.
const originalFingerprints = new Map<string, { original: string; fingerprint: string }>();

/**
 * The fingerprint of the file's text a buffer's unsaved edits were made from, for its recovery copy:
 * that of `original`, or the one its restored text came with (undefined when that was not known).
 */
export function copyBase(path: string): string | undefined {
  const b = useBuffers.getState().buffers[path];
  if (!b?.loaded) return undefined;
  if (b.earlierBase !== undefined) return b.earlierBase ?? undefined;
  const known = originalFingerprints.get(path);
  if (known?.original === b.original) return known.fingerprint;
  const fingerprint = textFingerprint(b.original);
  originalFingerprints.set(path, { original: b.original, fingerprint });
  return fingerprint;
}

interface UnsavedCopy {
  text: string;
  /** The fingerprint of the file's text it was made from; undefined when the copy did not say. */
  base?: string;
}

// Unsaved texts of the session before this one (its recovery copies), by path: a tab of such a file
// shows that text again, unsaved, once it is read from disk.
const unsavedFromLastSession = new Map<string, UnsavedCopy>();

// The warning shown for each buffer whose restored text was made from another text of the file;
// taken down once that no longer holds (the buffer saved, read again or closed).
const restoredWarnings = new Map<string, string>();
function clearRestoredWarning(path: string): void {
  const id = restoredWarnings.get(path);
  if (id === undefined) return;
  restoredWarnings.delete(path);
  removeToast(id);
}

const RESTORED_OVER_CHANGE = (name: string) => `${name} changed on disk while Vorne was closed`;
const RESTORED_UNSURE = (name: string) => `${name} may have changed on disk while Vorne was closed`;

/**
 * Puts the last session's unsaved text into a buffer just read as `disk`. When the file no longer
 * holds the text those edits were made from (or the copy does not say which it was), the user is
 * told, and the buffer's next save asks before it writes over the file.
 */
function giveBack(path: string, disk: string, copy: UnsavedCopy): void {
  if (copy.text === disk) return;
  useBuffers.getState().update(path, copy.text);
  if (copy.base !== undefined && copy.base === textFingerprint(disk)) return;
  useBuffers.getState().markEarlierBase(path, copy.base ?? null);
  const name = baseName(path);
  clearRestoredWarning(path);
  const id = toast.warning(copy.base === undefined ? RESTORED_UNSURE(name) : RESTORED_OVER_CHANGE(name), {
    body:
      (copy.base === undefined
        ? `The recovery copy of your unsaved edits does not say which version of ${name} they were made from. `
        : `${name} on disk is not the version your unsaved edits were made from. `) +
      'Your edits are back in its tab, unsaved; saving asks before it writes over the file on disk.',
    durationMs: 0,
    dedupeKey: `restored-over:${path}`,
  });
  restoredWarnings.set(path, id);
}

/**
 * Gives the tab of `path` back the unsaved `text` it had when the last session ended: at once for a
 * buffer already read and still clean, else when it is read. A buffer edited since is left alone.
 * `base` is the fingerprint of the file's text the edits were made from, when the copy kept it.
 */
export function restoreUnsaved(path: string, text: string, base?: string): void {
  const b = useBuffers.getState().buffers[path];
  if (!b?.loaded) {
    unsavedFromLastSession.set(path, { text, base });
    return;
  }
  if (!b.dirty) giveBack(path, b.original, { text, base });
}

export const useBuffers = create<BufferState>((set, get) => {
  const put = (path: string, b: FileBuffer) => set({ buffers: { ...get().buffers, [path]: b } });
  const check = (path: string) => {
    clearTimeout(dirtyChecks.get(path));
    dirtyChecks.delete(path);
  };
  return {
    buffers: {},
    update(path, contents) {
      const source = textSources.get(path);
      if (source) {
        if (source.text() !== contents) source.replace(contents);
        return;
      }
      const b = get().buffers[path] ?? { original: '', loaded: false, dirty: false, version: 0 };
      if (detachedTexts.get(path) === contents && get().buffers[path]) return;
      detachedTexts.set(path, contents);
      put(path, { ...b, dirty: contents !== b.original, version: b.version + 1 });
    },
    changed(path) {
      const b = get().buffers[path];
      const source = textSources.get(path);
      if (!b || !source) return;
      check(path);
      let dirty = sourceDirty(path, source, b.original, false);
      if (dirty === null) {
        dirty = b.dirty;
        dirtyChecks.set(path, setTimeout(() => {
          dirtyChecks.delete(path);
          const now = get().buffers[path];
          const s = textSources.get(path);
          const d = now && s ? sourceDirty(path, s, now.original, true) : null;
          if (now && d !== null && d !== now.dirty) put(path, { ...now, dirty: d });
        }, DIRTY_CHECK_MS));
      }
      put(path, { ...b, dirty, version: b.version + 1 });
    },
    markLoaded(path, text) {
      const source = textSources.get(path);
      const b = get().buffers[path];
      check(path);
      clearRestoredWarning(path);
      if (source) {
        if (source.text() !== text) source.replace(text);
        savedVersions.set(path, source.version());
      } else detachedTexts.set(path, text);
      put(path, { original: text, loaded: true, dirty: false, version: (b?.version ?? 0) + 1 });
      const unsaved = unsavedFromLastSession.get(path);
      unsavedFromLastSession.delete(path);
      if (unsaved !== undefined) giveBack(path, text, unsaved);
    },
    markSaved(path, text, version) {
      const b = get().buffers[path];
      if (!b) return;
      clearRestoredWarning(path);
      const source = textSources.get(path);
      let dirty: boolean;
      if (source) {
        if (version !== undefined) savedVersions.set(path, version);
        else savedVersions.delete(path);
        dirty = sourceDirty(path, source, text, true) === true;
      } else dirty = detachedTexts.get(path) !== text;
      put(path, { original: text, loaded: b.loaded, dirty, version: b.version });
    },
    markDiskChanged(path, changed) {
      const b = get().buffers[path];
      if (b && !!b.diskChanged !== changed) put(path, { ...b, diskChanged: changed });
    },
    markMissing(path, missing) {
      const b = get().buffers[path];
      if (b && !!b.missing !== missing) put(path, { ...b, missing });
    },
    markEarlierBase(path, base) {
      const b = get().buffers[path];
      if (b) put(path, { ...b, earlierBase: base });
    },
    drop(path) {
      check(path);
      clearRestoredWarning(path);
      originalFingerprints.delete(path);
      detachedTexts.delete(path);
      textSources.delete(path);
      savedVersions.delete(path);
      if (!(path in get().buffers)) return;
      const { [path]: _, ...rest } = get().buffers;
      set({ buffers: rest });
    },
  };
});

/**
 * Hands a buffer's text to an editor's model (its source) until `detachTextSource`: the source
 * starts with the buffer's text, and `changed` is to be called on each of its changes.
 */
export function attachTextSource(path: string, source: TextSource): void {
  const b = useBuffers.getState().buffers[path];
  const text = detachedTexts.get(path);
  if (text !== undefined && source.text() !== text) source.replace(text);
  textSources.set(path, source);
  detachedTexts.delete(path);
  if (b && !b.dirty) savedVersions.set(path, source.version());
  else savedVersions.delete(path);
}

export const holdsText = (path: string, source: TextSource): boolean => textSources.get(path) === source;

export function detachTextSource(path: string, source: TextSource): void {
  if (textSources.get(path) !== source) return;
  // A buffer that outlives its model keeps the text it had.
  if (useBuffers.getState().buffers[path]) detachedTexts.set(path, source.text());
  textSources.delete(path);
  savedVersions.delete(path);
}

export const isDirtyBuffer = (b: FileBuffer | undefined): boolean => !!b && b.loaded && b.dirty;

export function isTabDirty(t: L.Tab, buffers = useBuffers.getState().buffers): boolean {
  return t.descriptor.kind === 'file' ? isDirtyBuffer(buffers[t.descriptor.path]) : t.dirty === true;
}

export const dirtyPaths = (buffers = useBuffers.getState().buffers): string[] =>
  Object.entries(buffers).filter(([, b]) => isDirtyBuffer(b)).map(([p]) => p);

export const SAVE_FAILED_TITLE = 'File was not saved';
export const SAVE_FAILED_BODY = 'Check your editor buffer and retry Save before quitting. No successful save was acknowledged.';

const saveQueues = new Map<string, Promise<boolean>>();
// The failure toast shown for each path, taken down once a later save of it lands.
const saveFailureToasts = new Map<string, string>();

export const isSaving = (path: string) => saveQueues.has(path);

export type DiskConflictAnswer = 'overwrite' | 'reload' | null;
/**
 * Why a save asks: the file changed since the buffer read or wrote it (or is gone), or the buffer's
 * unsaved text came from the last session and was made from another text of the file than it holds
 * now ('restored'), or from a text the recovery copy did not name ('unsure').
 */
export type DiskConflictCause = 'changed' | 'restored' | 'unsure';

// Asks what to do when the disk no longer holds the text the buffer's edits were made from
// (`disk` is null when the file is gone or unreadable). Without anyone to ask, nothing is written.
let askDiskConflict: (path: string, disk: string | null, cause: DiskConflictCause) => Promise<DiskConflictAnswer> = async () => null;
export function setDiskConflictQuestion(ask: typeof askDiskConflict): void {
  askDiskConflict = ask;
}

/**
 * Writes the buffer as it is now; true once the disk has that text. Saves of one path queue up.
 * A file changed on disk since it was read is only written over when the user says so.
 */
export function saveFile(path: string): Promise<boolean> {
  const b = useBuffers.getState().buffers[path];
  if (!b?.loaded) return Promise.resolve(false);
  const text = bufferText(path) ?? '';
  // The version written: typing on while the save runs leaves the buffer dirty.
  const source = textSources.get(path);
  const version = source?.version();
  const release = editorBusy.hold(`file-save:${path}`, BUSY['file-save']);
  const run = (saveQueues.get(path) ?? Promise.resolve(true)).then(async () => {
    const now = useBuffers.getState().buffers[path] ?? b;
    const disk = await nativeCommands.readFile(path).then((t) => t, () => null);
    const cause: DiskConflictCause | null =
      disk !== now.original ? 'changed' : now.earlierBase === undefined ? null : now.earlierBase === null ? 'unsure' : 'restored';
    if (cause !== null) {
      const answer = await askDiskConflict(path, disk, cause);
      if (answer === 'reload' && disk !== null) useBuffers.getState().markLoaded(path, disk);
      if (answer !== 'overwrite') return false;
    }
    try {
      await nativeCommands.saveFileAtomic(path, text);
    } catch (e) {
      // The toast is the report, with the system's reason: the buffer stays dirty and the user retries.
      saveFailureToasts.set(
        path,
        toast.error(SAVE_FAILED_TITLE, { body: `${errorText(e)}\n${SAVE_FAILED_BODY}`, dedupeKey: `file-save:${path}` }),
      );
      return false;
    }
    const failure = saveFailureToasts.get(path);
    if (failure !== undefined) {
      saveFailureToasts.delete(path);
      removeToast(failure);
    }
    useBuffers.getState().markSaved(path, text, source && textSources.get(path) === source ? version : undefined);
    void import('./vornix/codeIndex').then((m) => m.scheduleCodeFileReindex(path), () => {});
    void logActivity({ source: 'vorne', kind: 'file.save', title: baseName(path), summary: '', refId: path });
    return true;
  });
  saveQueues.set(path, run);
  const done = () => {
    release();
    if (saveQueues.get(path) === run) saveQueues.delete(path);
  };
  run.then(done, done);
  return run;
}

// ---- small shared stores ---------------------------------------------------------------------

export const useFsVersion = create<{ version: number; bump(): void }>((set, get) => ({
  version: 0,
  bump: () => set({ version: get().version + 1 }),
}));

/**
 * Reads one loaded buffer's file again: a clean buffer takes the disk's text, unsaved edits are
 * never replaced but a change under them marks the buffer, and a file gone from the disk is marked
 * missing (its text stays until the tab closes).
 */
export async function followDisk(path: string): Promise<void> {
  const before = useBuffers.getState().buffers[path];
  if (!before?.loaded || isSaving(path)) return;
  const text = await nativeCommands.readFile(path).then((t) => t, () => null);
  const gone = text === null && !(await nativeCommands.pathExists(path).then((e) => e === true, () => true));
  const now = useBuffers.getState().buffers[path];
  if (!now?.loaded || now.original !== before.original || isSaving(path)) return;
  useBuffers.getState().markMissing(path, gone);
  if (text === null) return;
  if (isDirtyBuffer(now)) useBuffers.getState().markDiskChanged(path, text !== now.original);
  else if (text !== now.original) useBuffers.getState().markLoaded(path, text);
}

/** Every file open in a tab, shown or not, follows the disk on each file-system change. */
export function installDiskFollower(): () => void {
  return useFsVersion.subscribe((s, prev) => {
    if (s.version === prev.version) return;
    const open = new Set(L.filePathsIn(useWorkspace.getState().root));
    for (const path of Object.keys(useBuffers.getState().buffers)) if (open.has(path)) void followDisk(path);
  });
}

export interface NavTarget {
  path: string;
  line: number;
  column: number;
  nonce: number;
}

export const useEditorNavStore = create<{
  pending: NavTarget | null;
  reveal(path: string, line: number, column?: number): void;
  /** The file's editor takes the keyboard where its cursor is, once it shows (line 0: no move). */
  giveKeys(path: string): void;
  consume(path: string): NavTarget | null;
}>((set, get) => ({
  pending: null,
  reveal: (path, line, column = 1) => set({ pending: { path, line, column, nonce: (get().pending?.nonce ?? 0) + 1 } }),
  giveKeys: (path) => set({ pending: { path, line: 0, column: 0, nonce: (get().pending?.nonce ?? 0) + 1 } }),
  consume(path) {
    const p = get().pending;
    if (!p || p.path !== path) return null;
    set({ pending: null });
    return p;
  },
}));

export interface CursorStatus {
  line: number;
  column: number;
  selectedChars: number;
  selectedLines: number;
  language: string;
  indentation: 'spaces' | 'tabs';
  indentSize: number;
}

export const DEFAULT_CURSOR: CursorStatus = {
  line: 1, column: 1, selectedChars: 0, selectedLines: 0, language: 'plaintext', indentation: 'spaces', indentSize: 2,
};

/** The cursor of every open text editor by path: the status bar shows the focused tab's. */
export const useCursorStatus = create<{ byPath: Record<string, CursorStatus>; set(path: string, c: CursorStatus | null): void }>((set, get) => ({
  byPath: {},
  set(path, c) {
    const { [path]: _, ...rest } = get().byPath;
    set({ byPath: c ? { ...rest, [path]: c } : rest });
  },
}));

export const useEditorSelection = create<{
  editorFocused: boolean;
  hasSelection: boolean;
  selectionContext: (() => { path: string; text: string } | null) | null;
  runAction: ((id: string) => void) | null;
}>(() => ({ editorFocused: false, hasSelection: false, selectionContext: null, runAction: null }));

export const useQuickOpen = create<{ open: boolean; show(): void; hide(): void }>((set) => ({
  open: false,
  show: () => set({ open: true }),
  hide: () => set({ open: false }),
}));

/** The project switcher over the editor window (Switch Project…). */
export const useProjectSwitcher = create<{ open: boolean; show(): void; hide(): void }>((set) => ({
  open: false,
  show: () => set({ open: true }),
  hide: () => set({ open: false }),
}));

export const quickOpenHistory = new Map<string, HistoryEntry>();
export function recordQuickOpen(path: string, now = Date.now()): void {
  const h = quickOpenHistory.get(path);
  quickOpenHistory.set(path, { count: (h?.count ?? 0) + 1, last: now });
}

let fileCache: { root: string; takenAt: number; files: string[]; folders: string[] } | null = null;

/** The project's files and folders (depth 8), reused for 30 seconds per root. */
export async function projectFiles(root: string, now = Date.now()): Promise<{ files: string[]; folders: string[] }> {
  if (fileCache && fileCache.root === root && now - fileCache.takenAt < 30_000) return fileCache;
  const tree = await projectTree(root, 8, useFsVersion.getState().version);
  const files: string[] = [];
  const folders: string[] = [];
  const walk = (n: TreeNode) => {
    for (const c of n.children ?? []) {
      if (c.is_dir) {
        folders.push(c.path);
        walk(c);
      } else files.push(c.path);
    }
  };
  walk(tree);
  fileCache = { root, takenAt: now, files, folders };
  return fileCache;
}

interface PreviewState extends PreviewSettings {
  reloadNonce: number;
  set(patch: Partial<PreviewSettings>): void;
  reload(): void;
  hydrate(stored: unknown): void;
}

export const usePreview = create<PreviewState>((set, get) => ({
  ...DEFAULT_PREVIEW,
  reloadNonce: 0,
  set(patch) {
    set(patch);
    const { mode, url, followActive, pinnedPath } = get();
    saveKey(previewKey, { mode, url, followActive, pinnedPath }).catch((e) =>
      console.error('[vorne] preview settings not stored', errorText(e)),
    );
  },
  reload: () => set({ reloadNonce: get().reloadNonce + 1 }),
  hydrate: (stored) => set(parsePreview(stored)),
}));
