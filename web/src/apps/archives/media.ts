// The media library and mood boards: the assets store (files stored by the native asset store,
// recorded here, tagged automatically with consent), the mood-board store, and the small rules
// their views share (sizes, ages, multi-selection, reordering).
import { create } from 'zustand';
import {
  addAssetToMoodBoard,
  attachAssetTags,
  deleteAsset,
  deleteMoodBoard,
  insertAsset,
  insertMoodBoard,
  listAllAssetTags,
  listAllMoodBoardMembers,
  listAssets,
  listMoodBoards,
  removeAssetFromMoodBoard,
  renameMoodBoard,
  reorderMoodBoardAssets,
  setAssetFavorite,
  setMoodBoardCover,
  setMoodBoardFavorite,
} from '../../lib/db/assets';
import { upsertTagsByName } from '../../lib/db/notes';
import { assetUrl } from '../../lib/assetUrl';
import { invoke } from '../../lib/transport';
import { ulid } from '../../lib/ulid';
import { analyzeText, ANALYSIS_CANCELLED, runBackgroundAi } from '../../shell/connectorRouter';
import { errorText } from '../../shell/errors';
import { toast } from '../../shell/toasts';
import { embeddingHooks } from './notes';

export type AssetKind = 'image' | 'video' | 'audio' | 'doc' | 'other';
export const ASSET_KINDS: AssetKind[] = ['image', 'video', 'audio', 'doc', 'other'];

export interface Asset {
  id: string;
  kind: AssetKind;
  title: string;
  filePath: string;
  mimeType: string;
  sizeBytes: number;
  originalName: string;
  createdAt: number;
  tags: string[];
  favorite: boolean;
}

/** What the native store answers for a stored file. */
export interface StoredAsset {
  id: string;
  kind: string;
  mimeType: string;
  sizeBytes: number;
  originalName: string;
  filePath: string;
}

export const ASSET_DRAG = 'application/x-vorne-asset';
export const TILE_DRAG = 'application/x-vorne-board-tile';

// ---- small rules -------------------------------------------------------------------------------

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 ** 2) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(2)} GB`;
}

/** The most text a note takes in one paste: beyond it the editor would hold the page for seconds. */
export const NOTE_PASTE_LIMIT = 256 * 1024;

/** Why a paste of `text` is not taken into a note, or null when it fits. */
export function pasteTooLarge(text: string): string | null {
  if (text.length <= NOTE_PASTE_LIMIT) return null;
  const bytes = new TextEncoder().encode(text).length;
  return `${sizeText(bytes)} of text is more than a note takes in one paste (${sizeText(NOTE_PASTE_LIMIT)}). It can be kept as an attached file instead.`;
}

/**
 * Offers a paste too large for a note (`why`) as an attached file. The offer holds the pasted text,
 * so it stays until it is taken or dismissed; taking it stores the whole text and hands the asset
 * to `attach`.
 */
export function offerPasteAsFile(text: string, why: string, attach: (assets: Asset[]) => void): void {
  toast.warning('Paste too large for a note', {
    body: why,
    durationMs: 0,
    dedupeKey: 'note-paste',
    action: {
      label: 'Keep as attached file',
      run: () =>
        void useAssets.getState().ingestText(text, 'pasted.txt').then((added) => {
          if (added.length > 0) attach(added);
        }),
    },
  });
}

const DAY = 86_400_000;
const startOfDay = (t: number) => new Date(new Date(t).toDateString()).getTime();
const monthDay = (t: number) => new Date(t).toLocaleDateString('en-US', { month: 'short', day: 'numeric' });

/** "today", "yesterday", "3d ago" under a week, else the month and day. */
export function assetAge(t: number, now = Date.now()): string {
  const days = Math.round((startOfDay(now) - startOfDay(t)) / DAY);
  if (days <= 0) return 'today';
  if (days === 1) return 'yesterday';
  if (days < 7) return `${days}d ago`;
  return monthDay(t);
}

/** "just now", then minutes, hours and days under a week, else the month and day. */
export function boardAge(t: number, now = Date.now()): string {
  const s = Math.max(0, now - t);
  if (s < 60_000) return 'just now';
  if (s < 3_600_000) return `${Math.floor(s / 60_000)}m`;
  if (s < DAY) return `${Math.floor(s / 3_600_000)}h`;
  if (s < 7 * DAY) return `${Math.floor(s / DAY)}d`;
  return monthDay(t);
}

export const plural = (n: number, noun: string) => `${n} ${noun}${n === 1 ? '' : 's'}`;

/** The tags of a model's reply: first non-blank line, at most three clean ones. */
export function parseMediaTags(reply: string): string[] {
  const line = reply.split('\n').find((l) => l.trim() !== '') ?? '';
  const body = line.trim().replace(/^tags:\s*/i, '');
  const out: string[] = [];
  for (const raw of body.split(',')) {
    const t = raw.trim().toLowerCase().replace(/^#+/, '');
    if (!/^[a-z0-9-]{1,24}$/.test(t)) continue;
    out.push(t);
    if (out.length === 3) break;
  }
  return out;
}

export function mediaTagPrompt(a: Pick<Asset, 'kind' | 'filePath' | 'originalName' | 'mimeType' | 'sizeBytes'>): string {
  if (a.kind === 'image' && a.filePath) {
    return [
      'Tag the attached image with 1 to 3 short tags, comma-separated,',
      'lowercase, single words or hyphenated phrases. Pick tags that capture',
      'the dominant subject, mood, or visual style. No explanations, no',
      'punctuation other than commas and hyphens.',
      '',
      `Filename: ${a.originalName}`,
      '',
      'Tags:',
    ].join('\n');
  }
  return [
    "You're tagging a personal-archive asset. Reply with 1 to 3 short tags,",
    'comma-separated, lowercase, single words or hyphenated phrases. No',
    'explanations, no punctuation other than commas and hyphens.',
    '',
    `Filename: ${a.originalName}`,
    `Kind: ${a.kind}`,
    `Mime: ${a.mimeType || '(unknown)'}`,
    `Size: ${a.sizeBytes} bytes`,
    '',
    'Tags:',
  ].join('\n');
}

export interface Selection {
  ids: Set<string>;
  anchor: string | null;
}

/**
 * A modified click on an item of `shown`: Ctrl/Cmd toggles and anchors; Shift adds the run from
 * the anchor; without a usable anchor only the clicked item is selected.
 */
export function selectClick(sel: Selection, shown: string[], id: string, mods: { toggle: boolean; range: boolean }): Selection {
  if (mods.range) {
    const from = sel.anchor ? shown.indexOf(sel.anchor) : -1;
    const to = shown.indexOf(id);
    if (from < 0 || to < 0) return { ids: new Set([id]), anchor: id };
    const ids = new Set(sel.ids);
    for (let i = Math.min(from, to); i <= Math.max(from, to); i++) ids.add(shown[i]);
    return { ids, anchor: sel.anchor };
  }
  const ids = new Set(sel.ids);
  if (ids.has(id)) ids.delete(id);
  else ids.add(id);
  return { ids, anchor: id };
}

/** The order after dropping `dragged` on `target`: taken out, put in at the target's index. */
export function reorder(ids: string[], dragged: string, target: string): string[] {
  if (dragged === target || !ids.includes(dragged) || !ids.includes(target)) return ids;
  const at = ids.indexOf(target);
  const rest = ids.filter((i) => i !== dragged);
  rest.splice(at, 0, dragged);
  return rest;
}

/** The blocks a note gets for library assets: an image block, or a paragraph linking the file. */
export function assetBlocks(assets: Asset[]): unknown[] {
  return assets
    .filter((a) => a.filePath)
    .map((a) =>
      a.kind === 'image'
        ? { type: 'image', props: { url: assetUrl(a.filePath), caption: a.title } }
        : {
            type: 'paragraph',
            content: [{ type: 'link', href: assetUrl(a.filePath), content: a.title || a.filePath.split('/').pop() || a.filePath }],
          },
    );
}

export const assetEmbeddingText = (a: Asset) => [a.title, a.originalName, ...a.tags].join('\n');

// ---- the assets store --------------------------------------------------------------------------

interface AssetsState {
  assets: Record<string, Asset>;
  loaded: boolean;
  taggingIds: Set<string>;
  load(): Promise<void>;
  ingestPaths(paths: string[]): Promise<Asset[]>;
  ingestBlobs(items: { blob: Blob; suggestedName?: string }[]): Promise<Asset[]>;
  /** Stores a text as a file of its own; a failure is shown and answers no asset. */
  ingestText(text: string, suggestedName: string): Promise<Asset[]>;
  toggleFavorite(id: string, value?: boolean): Promise<void>;
  setTags(id: string, names: string[]): void;
  remove(id: string): Promise<void>;
  list(): Asset[];
}

function assetFromRow(r: Record<string, unknown>, tags: string[]): Asset {
  const kind = String(r.kind ?? 'other');
  return {
    id: String(r.id),
    kind: (ASSET_KINDS as string[]).includes(kind) ? (kind as AssetKind) : 'other',
    title: String(r.title ?? r.original_name ?? ''),
    filePath: r.file_path == null ? '' : String(r.file_path),
    mimeType: r.mime_type == null ? '' : String(r.mime_type),
    sizeBytes: Number(r.size_bytes ?? 0) || 0,
    originalName: String(r.original_name ?? ''),
    createdAt: Number(r.created_at ?? 0),
    tags,
    favorite: Number(r.favorite ?? 0) === 1,
  };
}

async function record(stored: StoredAsset): Promise<Asset> {
  const now = Date.now();
  await insertAsset({
    id: stored.id,
    kind: stored.kind,
    title: stored.originalName,
    file_path: stored.filePath,
    url: null,
    metadata_json: null,
    mime_type: stored.mimeType,
    size_bytes: stored.sizeBytes,
    original_name: stored.originalName,
    created_at: now,
  });
  return assetFromRow(
    { id: stored.id, kind: stored.kind, title: stored.originalName, file_path: stored.filePath, mime_type: stored.mimeType,
      size_bytes: stored.sizeBytes, original_name: stored.originalName, created_at: now, favorite: 0 },
    [],
  );
}

// A file the native store refuses is reported with its own text; the others go on.
function refused(name: string, e: unknown): void {
  toast.error(`${name} was not captured`, { body: errorText(e) });
}

const baseName = (p: string) => p.split('/').filter(Boolean).pop() ?? p;

export const useAssets = create<AssetsState>((set, get) => {
  function arrived(added: Asset[]): void {
    if (added.length === 0) return;
    const assets = { ...get().assets };
    const tagging = new Set(get().taggingIds);
    for (const a of added) {
      assets[a.id] = a;
      tagging.add(a.id);
    }
    set({ assets, taggingIds: tagging });
    for (const a of added) {
      embeddingHooks().scheduleEmbedding('asset', a.id, assetEmbeddingText(a));
      void autoTagAsset(a.id);
    }
  }
  return {
    assets: {},
    loaded: false,
    taggingIds: new Set(),
    async load() {
      try {
        const [rows, tags] = await Promise.all([listAssets(500), listAllAssetTags()]);
        const assets: Record<string, Asset> = {};
        for (const r of rows) assets[String(r.id)] = assetFromRow(r, tags[String(r.id)] ?? []);
        set({ assets, loaded: true });
      } catch (e) {
        console.warn('[vorne] assets load failed', errorText(e));
        set({ assets: {}, loaded: true });
      }
    },
    async ingestPaths(paths) {
      const added: Asset[] = [];
      for (const sourcePath of paths) {
        try {
          const stored = await invoke<StoredAsset>('asset_store_file', { sourcePath });
          added.push(await record(stored));
        } catch (e) {
          console.warn('[vorne] asset ingest failed', errorText(e));
          refused(baseName(sourcePath), e);
        }
      }
      arrived(added);
      return added;
    },
    async ingestBlobs(items) {
      const added: Asset[] = [];
      for (const { blob, suggestedName } of items) {
        try {
          const bytes = Array.from(new Uint8Array(await blob.arrayBuffer()));
          const stored = await invoke<StoredAsset>('asset_store_bytes', {
            bytes,
            suggestedName: suggestedName ?? '',
            mimeTypeHint: blob.type ?? '',
          });
          added.push(await record(stored));
        } catch (e) {
          console.warn('[vorne] blob ingest failed', errorText(e));
          refused(suggestedName || 'A pasted file', e);
        }
      }
      arrived(added);
      return added;
    },
    async ingestText(text, suggestedName) {
      const added: Asset[] = [];
      try {
        const stored = await invoke<StoredAsset>('asset_store_text', { text, suggestedName, mimeTypeHint: 'text/plain' });
        added.push(await record(stored));
      } catch (e) {
        console.warn('[vorne] text ingest failed', errorText(e));
        refused(suggestedName, e);
      }
      arrived(added);
      return added;
    },
    async toggleFavorite(id, value) {
      const a = get().assets[id];
      if (!a) return;
      const favorite = value ?? !a.favorite;
      set({ assets: { ...get().assets, [id]: { ...a, favorite } } });
      try {
        await setAssetFavorite(id, favorite);
      } catch (e) {
        console.warn('[vorne] asset favorite failed', errorText(e));
        const now = get().assets[id];
        if (now) set({ assets: { ...get().assets, [id]: { ...now, favorite: a.favorite } } });
        toast.error('Favorite was not saved', { body: errorText(e) });
      }
    },
    setTags(id, names) {
      const a = get().assets[id];
      if (a) set({ assets: { ...get().assets, [id]: { ...a, tags: names } } });
    },
    async remove(id) {
      const a = get().assets[id];
      try {
        await deleteAsset(id);
      } catch (e) {
        console.warn('[vorne] asset remove failed', errorText(e));
        toast.error('Asset was not deleted', { body: errorText(e) });
        throw e;
      }
      if (a?.filePath) {
        try {
          await invoke('asset_delete_file', { filePath: a.filePath });
        } catch (e) {
          console.warn('[vorne] asset file delete failed (DB row already removed)', errorText(e));
        }
      }
      const { [id]: _gone, ...rest } = get().assets;
      set({ assets: rest });
      embeddingHooks().deleteEmbedding('asset', id);
      useMoodBoards.getState().forgetAsset(id);
    },
    list: () => Object.values(get().assets).sort((a, b) => b.createdAt - a.createdAt || b.id.localeCompare(a.id)),
  };
});

export const assetTaggingBusy = () => useAssets.getState().taggingIds.size > 0;

/** Automatic tags for a newly stored asset, with the user's consent for assets only. */
export async function autoTagAsset(id: string): Promise<void> {
  const done = () => {
    const tagging = new Set(useAssets.getState().taggingIds);
    tagging.delete(id);
    useAssets.setState({ taggingIds: tagging });
  };
  try {
    const reply = await runBackgroundAi('assets', async (signal) => {
      const a = useAssets.getState().assets[id];
      if (!a) return null;
      const image = a.kind === 'image' && a.filePath ? a.filePath : undefined;
      return analyzeText(mediaTagPrompt(a), 'archives', signal, image);
    });
    if (reply == null) return;
    const tags = parseMediaTags(reply);
    const now = useAssets.getState().assets[id];
    // A tag that arrived meanwhile (an agent tool, the user) wins over the automatic ones.
    if (!now || now.tags.length > 0 || tags.length === 0) return;
    const rows = await upsertTagsByName(tags);
    await attachAssetTags(id, rows.map((r) => r.id));
    const after = useAssets.getState().assets[id];
    if (!after) return;
    const union = [...after.tags, ...rows.map((r) => r.name).filter((n) => !after.tags.includes(n))];
    useAssets.getState().setTags(id, union);
    embeddingHooks().scheduleEmbedding('asset', id, assetEmbeddingText({ ...after, tags: union }));
  } catch (e) {
    const text = errorText(e);
    if (text === ANALYSIS_CANCELLED) return;
    console.warn('[vorne] automatic media tagging failed', text);
    toast.warning('Automatic media tagging failed', { body: text, dedupeKey: 'asset-auto-tag' });
  } finally {
    done();
  }
}

// ---- mood boards -------------------------------------------------------------------------------

export interface MoodBoard {
  id: string;
  title: string;
  coverAssetId: string | null;
  favorite: boolean;
  createdAt: number;
  updatedAt: number;
}

interface BoardsState {
  boards: Record<string, MoodBoard>;
  members: Record<string, string[]>;
  loaded: boolean;
  load(): Promise<void>;
  create(title: string): Promise<MoodBoard>;
  rename(id: string, title: string): Promise<void>;
  setCover(id: string, assetId: string | null): Promise<void>;
  toggleFavorite(id: string, value?: boolean): Promise<void>;
  remove(id: string): Promise<void>;
  addAsset(boardId: string, assetId: string): Promise<void>;
  reorderAssets(boardId: string, ids: string[]): Promise<void>;
  removeAsset(boardId: string, assetId: string): Promise<void>;
  /** An asset left the library: its memberships and covers go from memory. */
  forgetAsset(assetId: string): void;
  list(): MoodBoard[];
}

const boardTitle = (t: string) => t.trim() || 'Untitled board';

function boardFromRow(r: Record<string, unknown>): MoodBoard {
  return {
    id: String(r.id),
    title: String(r.title ?? ''),
    coverAssetId: r.cover_asset_id == null ? null : String(r.cover_asset_id),
    favorite: Number(r.favorite ?? 0) === 1,
    createdAt: Number(r.created_at ?? 0),
    updatedAt: Number(r.updated_at ?? 0),
  };
}

export const useMoodBoards = create<BoardsState>((set, get) => {
  const patch = (id: string, p: Partial<MoodBoard>) => {
    const b = get().boards[id];
    if (b) set({ boards: { ...get().boards, [id]: { ...b, ...p } } });
  };
  const setMembers = (id: string, ids: string[]) => set({ members: { ...get().members, [id]: ids } });
  return {
    boards: {},
    members: {},
    loaded: false,
    async load() {
      try {
        const [rows, members] = await Promise.all([listMoodBoards(), listAllMoodBoardMembers()]);
        const boards: Record<string, MoodBoard> = {};
        const map: Record<string, string[]> = {};
        for (const r of rows) {
          const b = boardFromRow(r);
          boards[b.id] = b;
          map[b.id] = [];
        }
        for (const m of members) (map[String(m.board_id)] ??= []).push(String(m.asset_id));
        set({ boards, members: map, loaded: true });
      } catch (e) {
        console.warn('[vorne] mood boards load failed', errorText(e));
        set({ loaded: true });
      }
    },
    async create(title) {
      const now = Date.now();
      const b: MoodBoard = { id: ulid(), title: boardTitle(title), coverAssetId: null, favorite: false, createdAt: now, updatedAt: now };
      await insertMoodBoard({ id: b.id, title: b.title, cover_asset_id: null, created_at: now, updated_at: now });
      set({ boards: { ...get().boards, [b.id]: b }, members: { ...get().members, [b.id]: [] } });
      return b;
    },
    async rename(id, title) {
      const now = Date.now();
      await renameMoodBoard(id, boardTitle(title), now);
      patch(id, { title: boardTitle(title), updatedAt: now });
    },
    async setCover(id, assetId) {
      const now = Date.now();
      await setMoodBoardCover(id, assetId, now);
      patch(id, { coverAssetId: assetId, updatedAt: now });
    },
    async toggleFavorite(id, value) {
      const b = get().boards[id];
      if (!b) return;
      const favorite = value ?? !b.favorite;
      const now = Date.now();
      patch(id, { favorite, updatedAt: now });
      try {
        await setMoodBoardFavorite(id, favorite, now);
      } catch (e) {
        console.warn('[vorne] board favorite failed', errorText(e));
        patch(id, { favorite: b.favorite });
        toast.error('Favorite was not saved', { body: errorText(e) });
      }
    },
    async remove(id) {
      await deleteMoodBoard(id);
      const { [id]: _b, ...boards } = get().boards;
      const { [id]: _m, ...members } = get().members;
      set({ boards, members });
    },
    async addAsset(boardId, assetId) {
      const current = get().members[boardId] ?? [];
      if (current.includes(assetId)) return;
      await addAssetToMoodBoard(boardId, assetId);
      setMembers(boardId, [...(get().members[boardId] ?? []).filter((i) => i !== assetId), assetId]);
      patch(boardId, { updatedAt: Date.now() });
      if (!get().boards[boardId]?.coverAssetId) {
        patch(boardId, { coverAssetId: assetId });
        // Best effort: the board works without its cover written.
        await setMoodBoardCover(boardId, assetId, Date.now()).catch(() => {});
      }
    },
    async reorderAssets(boardId, ids) {
      const previous = get().members[boardId] ?? [];
      setMembers(boardId, ids);
      try {
        await reorderMoodBoardAssets(boardId, ids);
        patch(boardId, { updatedAt: Date.now() });
      } catch (e) {
        console.warn('[vorne] reorder failed; reverting', errorText(e));
        setMembers(boardId, previous);
        toast.error('Board order was not saved', { body: errorText(e) });
      }
    },
    async removeAsset(boardId, assetId) {
      await removeAssetFromMoodBoard(boardId, assetId);
      const rest = (get().members[boardId] ?? []).filter((i) => i !== assetId);
      setMembers(boardId, rest);
      patch(boardId, { updatedAt: Date.now() });
      if (get().boards[boardId]?.coverAssetId === assetId) {
        const next = rest[0] ?? null;
        patch(boardId, { coverAssetId: next });
        await setMoodBoardCover(boardId, next, Date.now()).catch((e) => console.warn('[vorne] cover update failed', errorText(e)));
      }
    },
    forgetAsset(assetId) {
      const members: Record<string, string[]> = {};
      const boards = { ...get().boards };
      const recovered: [string, string][] = [];
      for (const [id, list] of Object.entries(get().members)) {
        members[id] = list.filter((i) => i !== assetId);
        // As when the cover leaves the board: the next remaining member becomes the cover.
        if (boards[id]?.coverAssetId === assetId) {
          const next = members[id][0] ?? null;
          boards[id] = { ...boards[id], coverAssetId: next };
          if (next) recovered.push([id, next]);
        }
      }
      for (const [id, board] of Object.entries(boards)) if (board.coverAssetId === assetId) boards[id] = { ...board, coverAssetId: null };
      set({ members, boards });
      for (const [id, next] of recovered) {
        void setMoodBoardCover(id, next, Date.now()).catch((e) => console.warn('[vorne] cover update failed', errorText(e)));
      }
    },
    list: () => Object.values(get().boards).sort((a, b) => b.updatedAt - a.updatedAt || b.id.localeCompare(a.id)),
  };
});
