// Canvix projects: the registry, the tabs, loading and saving each project's document, and the
// save state. Three queues keep the order: project changes, registry writes, document writes.
// Every write of the registry (plain or inside a transaction) runs in the registry queue and is
// computed from the registry as it stands when the write runs.
import { create } from 'zustand';
import { canvixBusy } from '../../lib/busy';
import { writeGuardedKey } from '../../lib/state/values';
import { logActivity } from '../../lib/db/projects';
import {
  canvixDocKey,
  canvixDocKeys,
  commitCanvix,
  projectKind,
  readCanvixDocument,
  readCanvixProjects,
  readLegacyCanvixDoc,
  writeCanvixProjects,
  type CanvixEntry,
  type CanvixKind,
} from '../../lib/state/canvix';
import { ulid } from '../../lib/ulid';
import { errorText } from '../../shell/errors';
import { toast } from '../../shell/toasts';
import { DOC_INVALID, emptyDoc, hydrateDoc, isWebpage, validateDesignDoc } from './doc';
import { docFromStore, docOps, useCanvixDoc, type KeptHistory, type Viewport } from './store';
import type { DesignDoc, Webpage } from './types';
import { useWebpage, webpageOps } from './webpage/store';

export { projectKind };

export const REASONS = {
  registrySave: 'Wait for the Canvix project list to finish saving before disabling the plugin.',
  transaction: 'Wait for the Canvix project transaction before disabling the plugin.',
  save: 'Wait for the Canvix project to finish saving before disabling the plugin.',
  saveModel: 'Wait for the Canvix model to finish saving before disabling the plugin.',
  load: 'Wait for the Canvix project to finish loading before disabling the plugin.',
  loadModel: 'Wait for the Canvix model to finish loading before disabling the plugin.',
  init: 'Wait for the project list to load before disabling Canvix.',
  designPending: 'Wait for the Canvix document to finish saving before disabling the plugin.',
  fxPending: 'Wait for the Canvix FX scene to finish saving before disabling the plugin.',
  modelPending: 'Wait for the 3D model to finish saving before disabling the plugin.',
};

export const MISSING_PROJECT = 'This project no longer exists.';
export const MISSING_DOC: Record<CanvixKind, string> = {
  design: 'Design project data is missing. Restore a database backup.',
  fx: 'FX project data is missing. Restore a database backup instead of overwriting it with an empty scene.',
  model: 'Model project data is missing. Restore a database backup.',
};
export const ASSISTANT_SWITCH_REFUSAL = 'Stop the design assistant before switching projects.';
export const UNSAVED_SWITCH_REFUSAL = 'Canvix project was not saved. Use Retry save before switching projects.';
export const NAME_DRAFT_SWITCH_REFUSAL = 'Save or discard the unfinished project name before switching projects.';
export const WEBPAGE_FOREIGN = 'Webpage belongs to another project; save refused.';
export const WEBPAGE_ORPHAN = 'Browser webpage has no matching project document. Preserve the original profile before recovery.';
export const AUTOSAVE_MS = 400;

const LEGACY_WEBPAGE_KEY = 'cx-html-artifact';
const legacyWebpageKey = (id: string) => `${LEGACY_WEBPAGE_KEY}.${id}`;

// ---------------------------------------------------------------- queues

export function serialQueue() {
  let tail: Promise<unknown> = Promise.resolve();
  return <T>(job: () => Promise<T>): Promise<T> => {
    const run = tail.then(job, job);
    tail = run.catch(() => {});
    return run;
  };
}

const projectQueue = serialQueue();
const registryQueue = serialQueue();
const documentQueue = serialQueue();

// ---------------------------------------------------------------- save state

interface DocSaveState {
  revision: number;
  error?: string;
}

interface NameDraft {
  value: string;
  saving: boolean;
  error?: string;
}

interface SaveState {
  documents: Record<string, DocSaveState>;
  names: Record<string, NameDraft>;
}

export const useCanvixSaveState = create<SaveState>(() => ({ documents: {}, names: {} }));

let revisionCounter = 0;
export const nextRevision = () => ++revisionCounter;

function setDocState(id: string, v: DocSaveState | null): void {
  const documents = { ...useCanvixSaveState.getState().documents };
  if (v) documents[id] = v;
  else delete documents[id];
  useCanvixSaveState.setState({ documents });
}

export function setNameDraft(id: string, v: NameDraft | null): void {
  const names = { ...useCanvixSaveState.getState().names };
  if (v) names[id] = v;
  else delete names[id];
  useCanvixSaveState.setState({ names });
}

/** A change to the project's content: a new revision that a finishing older save cannot clear. */
export function markChanged(id: string): number {
  const revision = nextRevision();
  const prev = useCanvixSaveState.getState().documents[id];
  setDocState(id, { revision, ...(prev?.error ? { error: prev.error } : {}) });
  return revision;
}

// ---------------------------------------------------------------- other kinds' documents and the webpage

/** FX and model documents are kept as they were stored; their editors own their contents. */
export const useCanvixOtherDocs = create<{ docs: Record<string, unknown> }>(() => ({ docs: {} }));

/** Work of other parts of the studio that a project change must wait for. */
export const studioActivity = { designTurnRunning: false, fxAssistBusy: false };

// ---------------------------------------------------------------- loading and saving

function readLegacyWebpage(key: string): Webpage | null {
  try {
    const raw = globalThis.localStorage?.getItem(key);
    if (raw == null) return null;
    const v = JSON.parse(raw);
    return isWebpage(v) ? v : null;
  } catch {
    return null;
  }
}

const hasLegacyWebpage = (key: string) => {
  try {
    return globalThis.localStorage?.getItem(key) != null;
  } catch {
    return false;
  }
};

/** The stored design document of a project, validated; null when none is stored. */
export function loadDoc(id: string): Promise<DesignDoc | null> {
  return canvixBusy.run('project-load', REASONS.load, async () => {
    const raw = await readCanvixDocument<unknown>('design', id);
    if (raw === null) return null;
    const doc = validateDesignDoc(raw);
    if (doc.htmlArtifact === undefined) {
      const migrated: DesignDoc = { ...doc, htmlArtifact: readLegacyWebpage(legacyWebpageKey(id)) };
      await saveDoc(id, migrated);
      return migrated;
    }
    return doc as DesignDoc;
  });
}

export function saveDoc(id: string, doc: DesignDoc): Promise<void> {
  const value: DesignDoc = { ...doc, pages: doc.pages.map((p) => ({ ...p, past: [], future: [] })) };
  return documentQueue(() =>
    canvixBusy.run('project-save', REASONS.save, () =>
      writeGuardedKey(canvixDocKey('design', id), value, 'Canvix project', (theirs) => putDesign(id, validateDesignDoc(theirs) as DesignDoc)),
    ),
  );
}

function loadOther(kind: 'fx' | 'model', id: string): Promise<unknown> {
  return canvixBusy.run('project-load', kind === 'model' ? REASONS.loadModel : REASONS.load, async () => {
    const raw = await readCanvixDocument<unknown>(kind, id);
    if (raw !== null && (typeof raw !== 'object' || Array.isArray(raw))) throw DOC_INVALID;
    return raw;
  });
}

function saveOther(kind: 'fx' | 'model', id: string, doc: unknown): Promise<void> {
  return documentQueue(() =>
    canvixBusy.run('project-save', kind === 'model' ? REASONS.saveModel : REASONS.save, () =>
      writeGuardedKey(canvixDocKey(kind, id), doc, 'Canvix project', (theirs) =>
        useCanvixOtherDocs.setState({ docs: { ...useCanvixOtherDocs.getState().docs, [id]: theirs } }),
      ),
    ),
  );
}

export const loadFxDoc = (id: string) => loadOther('fx', id);
export const saveFxDoc = (id: string, doc: unknown) => saveOther('fx', id, doc);
export const loadModelDoc = (id: string) => loadOther('model', id);
export const saveModelDoc = (id: string, doc: unknown) => saveOther('model', id, doc);

/** The active design project's document as it is saved. */
export function snapshotActiveDoc(): DesignDoc {
  const activeId = useCanvixProjects.getState().activeId;
  const wp = useWebpage.getState();
  const page = webpageOps.artifact(wp);
  if (page && wp.projectId !== activeId) throw WEBPAGE_FOREIGN;
  return { ...docFromStore(), htmlArtifact: page };
}

// ---------------------------------------------------------------- registry writes

type RegistryEdit = (registry: CanvixEntry[]) => CanvixEntry[];

// Each edit applies to the registry as stored, so that a project another window on the profile
// added, renamed or deleted since this one read the list is kept as that window left it. Without
// a readable stored list the edit applies to the one shown here.
async function latestRegistry(): Promise<CanvixEntry[]> {
  const shown = useCanvixProjects.getState().registry;
  return readCanvixProjects().then(
    (stored) => stored ?? shown,
    () => shown,
  );
}

function writeRegistry(edit: RegistryEdit): Promise<void> {
  return registryQueue(() =>
    canvixBusy.run('project-registry-save', REASONS.registrySave, async () => {
      const next = edit(await latestRegistry());
      await writeCanvixProjects(next);
      useCanvixProjects.setState({ registry: next });
    }),
  );
}

/** Document writes and the registry in one native transaction; the registry is kept after success. */
function transaction(docWrites: { key: string; value: unknown }[], edit: RegistryEdit): Promise<CanvixEntry[]> {
  return registryQueue(() =>
    documentQueue(() =>
      canvixBusy.run('project-registry-save', REASONS.transaction, async () => {
        const next = edit(await latestRegistry());
        await commitCanvix(docWrites, next);
        useCanvixProjects.setState({ registry: next });
        return next;
      }),
    ),
  );
}

// ---------------------------------------------------------------- the project store

export interface ProjectsState {
  registry: CanvixEntry[];
  openTabs: string[];
  activeId: string | null;
  ready: boolean;
  loadError: string | null;
  transitioning: boolean;
}

export const useCanvixProjects = create<ProjectsState>(() => ({
  registry: [],
  openTabs: [],
  activeId: null,
  ready: false,
  loadError: null,
  transitioning: false,
}));

const projects = () => useCanvixProjects.getState();
const entryOf = (id: string | null) => (id ? projects().registry.find((e) => e.id === id) : undefined);

// The design project worked in last while the app runs: where snapshots of FX scenes and models go.
let lastDesign: string | null = null;
useCanvixProjects.subscribe((s) => {
  const e = s.activeId ? s.registry.find((x) => x.id === s.activeId) : undefined;
  if (e && projectKind(e) === 'design') lastDesign = e.id;
});

/** The design project worked in last, else the most recently changed one; null when there is none. */
export function lastDesignProject(): string | null {
  const designs = projects().registry.filter((e) => projectKind(e) === 'design');
  if (lastDesign && designs.some((e) => e.id === lastDesign)) return lastDesign;
  return designs.sort((a, b) => b.updatedAt - a.updatedAt)[0]?.id ?? null;
}

/** While the store is filled from storage, its changes are not edits. */
let hydrating = false;

// The undo history and the view of each design project left while the app runs; neither is stored.
const histories = new Map<string, KeptHistory>();
const views = new Map<string, Viewport>();

/** Every way of leaving the active project calls this first. */
function keepHistory(): void {
  const id = projects().activeId;
  const entry = entryOf(id);
  if (!id || !entry || projectKind(entry) !== 'design') return;
  histories.set(id, docOps.keepHistory());
  views.set(id, useCanvixDoc.getState().viewport);
}

function putDesign(id: string, doc: DesignDoc): void {
  hydrating = true;
  try {
    docOps.hydrate(doc);
    const kept = histories.get(id);
    if (kept) docOps.restoreHistory(kept);
    histories.delete(id);
    // A project opens where it was left; one never seen here opens at the origin.
    useCanvixDoc.setState({ viewport: views.get(id) ?? { x: 0, y: 0, zoom: 1 } });
    webpageOps.load(id, doc.htmlArtifact);
  } finally {
    hydrating = false;
  }
}

export const isHydrating = () => hydrating;

function saveErrorToast(id: string, e: unknown): void {
  toast.error('Canvix project was not saved', {
    body: `${errorText(e)}. Your work is still in memory; use Retry save before closing the app.`,
    dedupeKey: `canvix-save:${id}`,
  });
}

/** Saves the active project and touches its registry entry; the error stays in the save state. */
export async function flushActive(): Promise<void> {
  const id = projects().activeId;
  const entry = entryOf(id);
  if (!id || !entry) return;
  const revision = useCanvixSaveState.getState().documents[id]?.revision ?? nextRevision();
  try {
    const kind = projectKind(entry);
    if (kind === 'design') await saveDoc(id, snapshotActiveDoc());
    else await saveOther(kind, id, useCanvixOtherDocs.getState().docs[id] ?? {});
    const now = Date.now();
    await writeRegistry((reg) => reg.map((e) => (e.id === id ? { ...e, updatedAt: now } : e)));
    if (useCanvixSaveState.getState().documents[id]?.revision === revision) setDocState(id, null);
  } catch (e) {
    setDocState(id, { revision: useCanvixSaveState.getState().documents[id]?.revision ?? revision, error: errorText(e) });
    saveErrorToast(id, e);
    throw e;
  }
}

const SWITCH_BLOCKERS: [string, string][] = [
  ['image-import', 'Wait for image import to finish before changing projects.'],
  ['canvas-export', 'Wait for canvas export before switching projects.'],
];

function switchRefusal(): string | null {
  if (studioActivity.designTurnRunning) return ASSISTANT_SWITCH_REFUSAL;
  for (const [key, reason] of SWITCH_BLOCKERS) if (canvixBusy.isBusy(key)) return reason;
  const id = projects().activeId;
  if (!id) return null;
  const s = useCanvixSaveState.getState();
  if (s.names[id]) return NAME_DRAFT_SWITCH_REFUSAL;
  if (s.documents[id]?.error) return UNSAVED_SWITCH_REFUSAL;
  return null;
}

/** A change of project: one at a time, refused while work would be lost, failures shown. */
function projectChange<T>(work: () => Promise<T>, { quiet = false } = {}): Promise<T> {
  return projectQueue(async () => {
    const refusal = switchRefusal();
    if (refusal) {
      if (!quiet) toast.error('Canvix project change failed', { body: refusal });
      throw refusal;
    }
    useCanvixProjects.setState({ transitioning: true });
    try {
      return await work();
    } catch (e) {
      if (!quiet) toast.error('Canvix project change failed', { body: errorText(e) });
      throw e;
    } finally {
      useCanvixProjects.setState({ transitioning: false });
    }
  });
}

const DEFAULT_NAMES: Record<CanvixKind, string> = { design: 'Untitled', fx: 'FX Scene', model: '3D Model' };

export function uniqueName(base: string, registry: CanvixEntry[]): string {
  const taken = new Set(registry.map((e) => e.name));
  if (!taken.has(base)) return base;
  for (let n = 2; ; n++) if (!taken.has(`${base} ${n}`)) return `${base} ${n}`;
}

/** What a new project of another kind starts with; supplied by that kind's editor. */
export const initialDocs: Partial<Record<'fx' | 'model', () => unknown>> = {};

async function openInto(id: string): Promise<void> {
  const entry = entryOf(id);
  if (!entry) throw MISSING_PROJECT;
  const kind = projectKind(entry);
  if (kind === 'design') {
    const doc = await loadDoc(id);
    if (!doc) throw MISSING_DOC.design;
    putDesign(id, doc);
  } else {
    const doc = await loadOther(kind, id);
    if (doc === null) throw MISSING_DOC[kind];
    useCanvixOtherDocs.setState({ docs: { ...useCanvixOtherDocs.getState().docs, [id]: doc } });
  }
  const tabs = projects().openTabs;
  useCanvixProjects.setState({ openTabs: tabs.includes(id) ? tabs : [...tabs, id], activeId: id });
}

let initRun: Promise<void> | null = null;
let ensureRun: Promise<string> | null = null;

export const projectOps = {
  init(): Promise<void> {
    if (!initRun) {
      initRun = canvixBusy
        .run('project-load', REASONS.init, async () => {
          useCanvixProjects.setState({ loadError: null });
          let registry = await readCanvixProjects();
          if (registry === null) {
            registry = [];
            const legacy = await readLegacyCanvixDoc();
            if (legacy !== null) registry = await migrateLegacy(legacy);
          }
          useCanvixProjects.setState({ registry });
          for (const e of registry) {
            if (projectKind(e) !== 'design' || !hasLegacyWebpage(legacyWebpageKey(e.id))) continue;
            if (!(await loadDoc(e.id))) throw WEBPAGE_ORPHAN;
          }
          useCanvixProjects.setState({ activeId: null, openTabs: [], ready: true });
        })
        .catch((e) => {
          initRun = null;
          useCanvixProjects.setState({ loadError: errorText(e), ready: false });
          throw e;
        });
    }
    return initRun;
  },

  /** The active design project's id, creating one when the active project is not a design. */
  ensureActive(): Promise<string> {
    const entry = entryOf(projects().activeId);
    if (entry && projectKind(entry) === 'design') return Promise.resolve(entry.id);
    if (!ensureRun) {
      ensureRun = projectOps.newProject().finally(() => {
        ensureRun = null;
      });
    }
    return ensureRun;
  },

  newProject(name?: string, kind: CanvixKind = 'design'): Promise<string> {
    return projectChange(async () => {
      keepHistory();
      await flushActive();
      const id = ulid();
      const now = Date.now();
      let initial: unknown;
      if (kind === 'design') initial = emptyDoc();
      else {
        const make = initialDocs[kind];
        if (!make) throw `not available yet: ${kind === 'fx' ? 'FX scenes' : '3D models'}`;
        initial = make();
      }
      let chosen = '';
      await transaction([{ key: canvixDocKey(kind, id), value: initial }], (reg) => {
        chosen = name?.trim() || uniqueName(DEFAULT_NAMES[kind], reg);
        const entry: CanvixEntry = { id, name: chosen, createdAt: now, updatedAt: now };
        if (kind !== 'design') entry.kind = kind;
        return [entry, ...reg];
      });
      if (kind === 'design') putDesign(id, initial as DesignDoc);
      else useCanvixOtherDocs.setState({ docs: { ...useCanvixOtherDocs.getState().docs, [id]: initial } });
      useCanvixProjects.setState({ openTabs: [...projects().openTabs, id], activeId: id });
      return id;
    });
  },

  openProject(id: string): Promise<void> {
    if (projects().activeId === id) return Promise.resolve();
    return projectChange(async () => {
      if (projects().activeId === id) return;
      keepHistory();
      await flushActive();
      await openInto(id);
    });
  },

  switchTo(id: string): Promise<void> {
    return projectOps.openProject(id);
  },

  closeTab(id: string): Promise<void> {
    return projectChange(async () => {
      const wasActive = projects().activeId === id;
      if (wasActive) {
        keepHistory();
        await flushActive();
      }
      const tabs = projects().openTabs;
      const at = tabs.indexOf(id);
      const rest = tabs.filter((t) => t !== id);
      useCanvixProjects.setState({ openTabs: rest });
      if (!wasActive) return;
      clearActive();
      const next = rest[Math.max(0, at - 1)];
      if (next) await openInto(next);
    });
  },

  goHome(): Promise<void> {
    return projectChange(async () => {
      keepHistory();
      await flushActive();
      clearActive();
    });
  },

  renameProject(id: string, name: string): Promise<void> {
    const n = name.trim();
    if (!n) return Promise.resolve();
    const now = Date.now();
    return writeRegistry((reg) => {
      if (!reg.some((e) => e.id === id)) throw MISSING_PROJECT;
      return reg.map((e) => (e.id === id ? { ...e, name: n, updatedAt: now } : e));
    });
  },

  deleteProject(id: string): Promise<void> {
    return projectChange(async () => {
      await transaction(
        canvixDocKeys(id).map((key) => ({ key, value: null })),
        (reg) => reg.filter((e) => e.id !== id),
      );
      setDocState(id, null);
      setNameDraft(id, null);
      histories.delete(id);
      views.delete(id);
      const wasActive = projects().activeId === id;
      const rest = projects().openTabs.filter((t) => t !== id);
      useCanvixProjects.setState({ openTabs: rest });
      const others = { ...useCanvixOtherDocs.getState().docs };
      delete others[id];
      useCanvixOtherDocs.setState({ docs: others });
      if (!wasActive) return;
      clearActive();
      const last = rest[rest.length - 1];
      if (!last) return;
      try {
        await openInto(last);
      } catch (e) {
        toast.error('Project deleted, but the next project could not open', { body: errorText(e) });
      }
    });
  },

  /** Leaves every project and forgets the list (the plug-in was disabled). */
  reset(): void {
    cancelAutosave();
    webpageOps.install(null);
    initRun = null;
    ensureRun = null;
    clearActive();
    useCanvixProjects.setState({ registry: [], openTabs: [], activeId: null, ready: false, loadError: null, transitioning: false });
    useCanvixOtherDocs.setState({ docs: {} });
  },
};

function clearActive(): void {
  useCanvixProjects.setState({ activeId: null });
  hydrating = true;
  try {
    docOps.reset();
    webpageOps.load(null, null);
  } finally {
    hydrating = false;
  }
}

/** The single document of older versions becomes the project "Untitled" with the new registry. */
async function migrateLegacy(legacy: unknown): Promise<CanvixEntry[]> {
  const base = Array.isArray(legacy) ? hydrateDoc(legacy) : legacy;
  const doc = validateDesignDoc(base) as DesignDoc;
  const migrated: DesignDoc = {
    ...doc,
    pages: doc.pages.map((p) => ({ ...p, past: [], future: [] })),
    htmlArtifact: doc.htmlArtifact ?? readLegacyWebpage(LEGACY_WEBPAGE_KEY),
  };
  const id = ulid();
  const now = Date.now();
  return transaction([{ key: canvixDocKey('design', id), value: migrated }], () => [
    { id, name: 'Untitled', createdAt: now, updatedAt: now },
  ]);
}

// ---------------------------------------------------------------- autosave

let autosaveTimer: ReturnType<typeof setTimeout> | undefined;
let lastSavedProject: string | null = null;

export function cancelAutosave(): void {
  clearTimeout(autosaveTimer);
  autosaveTimer = undefined;
  canvixBusy.set('design-save-pending', false, REASONS.designPending);
  canvixBusy.set('fx-save-pending', false, REASONS.fxPending);
  canvixBusy.set('model-save-pending', false, REASONS.modelPending);
}

function scheduleFlush(id: string, flag: string): void {
  clearTimeout(autosaveTimer);
  autosaveTimer = setTimeout(() => void autosaveNow(id, flag), AUTOSAVE_MS);
}

async function autosaveNow(id: string, flag: string): Promise<void> {
  if (projects().activeId !== id) return;
  if (projects().transitioning) {
    scheduleFlush(id, flag);
    return;
  }
  try {
    await flushActive();
  } catch {
    canvixBusy.set(flag, false, '');
    return;
  }
  if (!useCanvixSaveState.getState().documents[id]) canvixBusy.set(flag, false, '');
  if (flag !== 'design-save-pending') return;
  if (lastSavedProject !== id) {
    lastSavedProject = id;
    return;
  }
  const s = useCanvixDoc.getState();
  const page = s.pages.find((p) => p.id === s.activePageId);
  const n = s.shapes.length;
  void logActivity({
    source: 'canvix',
    kind: 'design.edit',
    title: page?.name || 'Canvas',
    summary: `${n}${n === 1 ? ' layer' : ' layers'}`,
    refId: s.activePageId,
  });
}

/** A content change of the active project of the given kind. */
export function noteEdit(kind: CanvixKind): void {
  const id = projects().activeId;
  const entry = entryOf(id);
  if (!id || !entry || projectKind(entry) !== kind) return;
  markChanged(id);
  const flag = kind === 'design' ? 'design-save-pending' : kind === 'fx' ? 'fx-save-pending' : 'model-save-pending';
  const reason = kind === 'design' ? REASONS.designPending : kind === 'fx' ? REASONS.fxPending : REASONS.modelPending;
  canvixBusy.set(flag, true, reason);
  scheduleFlush(id, flag);
}

/** The design autosave's subscriptions; the result ends them. */
export function watchDesignEdits(): () => void {
  const offDoc = useCanvixDoc.subscribe((s, prev) => {
    if (hydrating) return;
    if (
      s.shapes !== prev.shapes ||
      s.pages !== prev.pages ||
      s.activePageId !== prev.activePageId ||
      s.variables !== prev.variables ||
      s.modes !== prev.modes ||
      s.activeModeId !== prev.activeModeId
    ) {
      noteEdit('design');
    }
  });
  const offPage = useWebpage.subscribe((s, prev) => {
    if (hydrating || s.projectId !== prev.projectId) return;
    if (s.html !== prev.html || s.title !== prev.title || s.open !== prev.open) noteEdit('design');
  });
  return () => {
    offDoc();
    offPage();
  };
}

/** "Retry save" and the tab's save button: saves the active project now. */
export async function saveNow(): Promise<void> {
  try {
    await flushActive();
    if (!useCanvixSaveState.getState().documents[projects().activeId ?? '']) cancelAutosave();
  } catch {
    // shown by the flush
  }
}

// ---------------------------------------------------------------- the disable guard

export const DISABLE = {
  change: 'Wait for the Canvix project change to finish before disabling the plugin.',
  assistant: 'Wait for the Canvix AI response to finish before disabling the plugin.',
  fxAssist: 'Wait for Canvix FX Assist to finish before disabling the plugin.',
  nameDraft: 'Save or discard the unfinished project name before disabling Canvix.',
  unsaved: 'Canvix has unsaved work. Use Retry save in its project tabs before disabling the plugin.',
};

export function canvixRefusal(): string | null {
  if (projects().transitioning) return DISABLE.change;
  if (studioActivity.designTurnRunning) return DISABLE.assistant;
  if (studioActivity.fxAssistBusy) return DISABLE.fxAssist;
  const busy = canvixBusy.reason();
  if (busy) return busy;
  const s = useCanvixSaveState.getState();
  if (Object.keys(s.names).length) return DISABLE.nameDraft;
  if (Object.keys(s.documents).length) return DISABLE.unsaved;
  return null;
}
