// Where the Spotlight's candidates come from and what running each kind does. The apps reach the
// shell only through their registered actions (open_file, switch_project, open_note), chat
// resumers and the openers below, so that no app is imported here.
import { nativeCommands } from '../../lib/commands.generated';
import { listProjects, recentActivity } from '../../lib/db/projects';
import { searchArchive, type SearchHit } from '../../lib/db/notes';
import { getChatById, type ChatRow } from '../../lib/db/chats';
import { appRegistry } from '../appRegistry';
import { commandRegistry } from '../commands';
import { hotkeyText } from '../hotkeys';
import { useWindows } from '../windows';
import { dispatch, OPEN_APP_IDS } from '../uiActions';
import { buildSnapshot } from '../contextSnapshot';
import { resumeChat } from '../connectorRouter';
import { useAssistantThreads, newThreadValue, readThreadMessages, type Thread } from '../assistantThreads';
import { errorText } from '../errors';
import { toast } from '../toasts';
import { archiveHint, filePaths, visibleArchiveHits, type FileNode, type SpotlightItem } from './items';

type Row = Record<string, unknown>;
const text = (v: unknown) => (typeof v === 'string' ? v : '');

const noCheck = () => {};

function openApp(app: string): void {
  try {
    useWindows.getState().openApp(app);
  } catch (e) {
    console.error('[vorne] spotlight open app failed', app, errorText(e));
  }
}

/** Runs an app's registered action; a missing one (its app is off) is logged. */
async function act(kind: string, payload: unknown): Promise<void> {
  try {
    const r = await dispatch(kind, payload, noCheck);
    if (!r.handled) console.error('[vorne] spotlight action not available', kind);
  } catch (e) {
    console.error('[vorne] spotlight action failed', kind, errorText(e));
  }
}

// ---- openers an app may provide -------------------------------------------------------------

type AssetOpener = (assetId: string) => void;
let assetOpener: AssetOpener | null = null;

/** Folderra shows an asset in its media view's preview. */
export function provideAssetOpener(fn: AssetOpener): () => void {
  assetOpener = fn;
  return () => {
    if (assetOpener === fn) assetOpener = null;
  };
}

// ---- sources ----------------------------------------------------------------------------------

export const activeProject = () => buildSnapshot().active_project;

export function appItems(): SpotlightItem[] {
  return appRegistry.list().map((a) => ({
    kind: 'app' as const,
    id: `app:${a.id}`,
    label: `Open ${a.name}`,
    hint: a.spotlight.description,
    name: a.name,
    target: `app:${a.id}`,
    run: () => openApp(a.id),
  }));
}

export function commandItems(): SpotlightItem[] {
  return commandRegistry
    .list()
    .filter((c) => !c.when || c.when())
    .map((c) => ({
      kind: 'command' as const,
      id: `command:${c.id}`,
      label: c.label,
      hint: c.group,
      hotkey: c.hotkey ? hotkeyText(c.hotkey) : undefined,
      target: c.opens === undefined ? undefined : `app:${c.opens}`,
      run: () =>
        Promise.resolve()
          .then(() => commandRegistry.run(c.id))
          .catch((e) => {
            console.error('[vorne] command run failed', c.id, errorText(e));
            toast.error(c.label, { body: errorText(e), dedupeKey: `command:${c.id}` });
          }),
    }));
}

export async function projectItems(): Promise<SpotlightItem[]> {
  if (!appRegistry.has('vorne')) return [];
  const active = activeProject();
  const rows = await listProjects().catch(() => [] as Row[]);
  return rows
    .filter((r) => text(r.id) && r.id !== active?.id)
    .slice(0, 8)
    .map((r) => ({
      kind: 'project' as const,
      id: `project:${text(r.id)}`,
      label: `Switch to ${text(r.name)}`,
      hint: text(r.root_path),
      name: text(r.name),
      run: () => act('switch_project', { name_or_id: text(r.id) }),
    }));
}

const joinPath = (root: string, rel: string) => (root.endsWith('/') ? root + rel : `${root}/${rel}`);

export async function activityItems(): Promise<SpotlightItem[]> {
  const rows = await recentActivity({ limit: 16 }).catch(() => [] as Row[]);
  return rows.flatMap((r) => {
    const source = text(r.source);
    const app = appRegistry.get(source);
    if (!app) return [];
    const summary = text(r.summary) || text(r.kind);
    const ref = text(r.ref_id);
    return [{
      kind: 'activity' as const,
      id: `activity:${text(r.id)}`,
      label: text(r.title),
      hint: `${app.name} · ${summary}`,
      run: async () => {
        const project = activeProject();
        if (source === 'vorne' && ref.includes('/') && project) {
          await act('open_file', { path: ref.startsWith('/') ? ref : joinPath(project.root_path, ref) });
        }
        openApp(source);
      },
    }];
  });
}

export async function fileItems(): Promise<SpotlightItem[]> {
  const project = activeProject();
  if (!appRegistry.has('vorne') || !project) return [];
  let paths: string[];
  try {
    paths = filePaths((await nativeCommands.readDirTree(project.root_path, 8)) as FileNode, project.root_path);
  } catch (e) {
    console.error('[vorne] spotlight readDirTree failed', errorText(e));
    return [];
  }
  return paths.slice(0, 200).map((rel) => ({
    kind: 'file' as const,
    id: `file:${rel}`,
    label: rel.split('/').pop() || rel,
    hint: rel,
    name: rel.split('/').pop() || rel,
    run: () => act('open_file', { path: joinPath(project.root_path, rel) }),
  }));
}

type ArchiveSearch = (query: string, limit: number) => Promise<SearchHit[]>;
let archiveSearch: ArchiveSearch | null = null;

/** Folderra's search by text and meaning; without it the Spotlight searches the full-text index. */
export function provideArchiveSearch(fn: ArchiveSearch): () => void {
  archiveSearch = fn;
  return () => {
    if (archiveSearch === fn) archiveSearch = null;
  };
}

export async function archiveItems(query: string): Promise<SpotlightItem[]> {
  let hits: SearchHit[];
  try {
    hits = await (archiveSearch ?? searchArchive)(query, 12);
  } catch {
    return [];
  }
  return visibleArchiveHits(hits, OPEN_APP_IDS, (a) => appRegistry.has(a)).map((h) => ({
    kind: 'archive' as const,
    id: `archive:${h.entityType}:${h.entityId}`,
    label: h.title,
    hint: archiveHint(h),
    run: () => openArchiveHit(h),
  }));
}

// ---- running archive hits ----------------------------------------------------------------------

async function openArchiveHit(h: SearchHit): Promise<void> {
  if (h.entityType === 'asset') {
    openApp('archives');
    assetOpener?.(h.entityId);
    return;
  }
  if (h.entityType === 'chat') {
    try {
      await openStoredChat(h.entityId);
    } catch (e) {
      console.error('[vorne] spotlight chat open failed', errorText(e));
    }
    return;
  }
  await act('open_note', { id: h.entityId, kind: h.noteKind ?? 'note' });
}

/** A stored conversation's messages (see readThreadMessages). */
export const threadMessages = readThreadMessages;

export function threadOfChat(row: ChatRow): Thread {
  return {
    ...newThreadValue(),
    threadId: row.id,
    title: row.title,
    messages: threadMessages(row.messages_json),
    sessionId: row.session_id || null,
    totalCostUsd: Number(row.total_cost_usd) || 0,
    createdAt: Number(row.created_at) || Date.now(),
    updatedAt: Number(row.updated_at) || Date.now(),
  };
}

/** Reopens a stored chat where it belongs: the editor, Canvix, Lumis, else Folderra's thread. */
export async function openStoredChat(id: string): Promise<void> {
  const row = await getChatById(id);
  if (!row) throw new Error('This conversation no longer exists.');
  const origin = row.origin ?? (row.project_id ? 'vorne' : '');
  if (origin === 'vorne') {
    if (!appRegistry.has('vorne')) return;
    return resumeChat({ id: row.id, origin: 'vorne', project_id: row.project_id });
  }
  if (origin === 'canvix') {
    if (!appRegistry.has('canvix')) return;
    useAssistantThreads.getState().restoreThread('canvix', threadOfChat(row));
    openApp('canvix');
    return;
  }
  // Lumis takes its own chats once its panel is there; until then they reopen in Folderra.
  return resumeChat({ id: row.id, origin: origin === 'lumis' ? 'lumis' : null, project_id: null });
}
