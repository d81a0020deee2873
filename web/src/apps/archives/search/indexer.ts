// The semantic index of the archive: per-item updates shortly after a change, the backfill after
// Folderra loads, the semantic search over the cached vectors, and the hybrid search that puts
// the full-text hits first and adds the semantic ones behind them.
import { select } from '../../../lib/db';
import { listAllAssetTags, listAssets } from '../../../lib/db/assets';
import { listAllChats } from '../../../lib/db/chats';
import { deleteEmbedding, listEmbeddingHashes, listEmbeddings, upsertEmbedding } from '../../../lib/db/embeddings';
import { listNotes, searchArchive, type SearchHit } from '../../../lib/db/notes';
import { isEnabled } from '../../../lib/plugins';
import { embeddingClient } from './client';
import { assetText, bytesOf, chatEmbeddingText, floatsOf, noteEmbeddingText, rankVectors, sha1Hex, type EntityKind } from './text';

export const UPDATE_DELAY_MS = 2000;
export const BACKFILL_DELAY_MS = 1500;

/** What the index needs from the model; the tests put a stand-in here. */
export interface Embedder {
  embed(text: string): Promise<Float32Array | null>;
  warm(): Promise<void>;
  /** Why the last embedding failed, when known. */
  lastFailure?: string | null;
}

// Why the last search by meaning could not run; null while it works.
let semanticDown: string | null = null;
export const semanticUnavailable = () => semanticDown;

let embedder: Embedder = embeddingClient;
export const setEmbedderForTests = (e: Embedder) => void (embedder = e);

let enabled = false;
const timers = new Map<string, ReturnType<typeof setTimeout>>();

export const indexerEnabled = () => enabled;

export function setIndexerEnabled(on: boolean): void {
  enabled = on;
  if (!on) {
    for (const t of timers.values()) clearTimeout(t);
    timers.clear();
  }
}

// ---- the vector cache ---------------------------------------------------------------------------

interface CachedVector {
  kind: string;
  id: string;
  vector: Float32Array;
}

let cache: Promise<CachedVector[]> | null = null;

export const dropVectorCache = () => void (cache = null);

function storedVectors(): Promise<CachedVector[]> {
  if (!cache) {
    const reading = listEmbeddings().then((rows) => rows.map((r) => ({ kind: r.kind, id: r.id, vector: floatsOf(r.vector) })));
    cache = reading;
    // A failed read is not kept: the next search reads again.
    reading.catch(() => {
      if (cache === reading) cache = null;
    });
  }
  return cache;
}

// ---- updates ------------------------------------------------------------------------------------

/** Embeds the item's text unless the stored hash says it is unchanged. Failures are silent. */
async function updateItem(kind: EntityKind, id: string, raw: string): Promise<void> {
  const text = raw.trim();
  if (!text) return;
  const hash = await sha1Hex(text);
  const rows = await select<{ text_hash: string }>('SELECT text_hash FROM embeddings WHERE entity_kind = $1 AND entity_id = $2', [kind, id]);
  if (rows[0]?.text_hash === hash) return;
  const vector = await embedder.embed(text);
  if (!vector) return;
  await upsertEmbedding(kind, id, bytesOf(vector), hash);
  dropVectorCache();
}

/** Embeds the item 2 s after the last call for it; the text is asked for when the timer fires. */
export function scheduleEmbedding(kind: EntityKind, id: string, text: () => string | null | undefined): void {
  if (!enabled) return;
  const key = `${kind}:${id}`;
  clearTimeout(timers.get(key));
  timers.set(
    key,
    setTimeout(() => {
      timers.delete(key);
      const t = text();
      if (t) void updateItem(kind, id, t).catch(() => {});
    }, UPDATE_DELAY_MS),
  );
}

export function removeEmbedding(kind: EntityKind, id: string): void {
  clearTimeout(timers.get(`${kind}:${id}`));
  timers.delete(`${kind}:${id}`);
  void deleteEmbedding(kind, id)
    .then(dropVectorCache)
    .catch(() => {});
}

// ---- backfill -----------------------------------------------------------------------------------

const yieldToPage = () => new Promise<void>((r) => setTimeout(r, 0));

export interface BackfillResult {
  embedded: number;
  skipped: number;
}

export async function backfill(): Promise<BackfillResult> {
  let embedded = 0;
  let skipped = 0;
  try {
    const [notes, chats, assets, assetTags, hashes] = await Promise.all([
      listNotes(),
      listAllChats(500),
      listAssets(2000),
      listAllAssetTags(),
      listEmbeddingHashes(),
    ]);
    const items: { kind: EntityKind; id: string; text: string }[] = [];
    for (const n of notes) items.push({ kind: 'note', id: String(n.id), text: noteEmbeddingText(String(n.title ?? ''), String(n.plaintext ?? '')) });
    for (const c of chats) items.push({ kind: 'chat', id: c.id, text: chatEmbeddingText(c.title, c.searchable_text) });
    for (const a of assets) {
      const id = String(a.id);
      items.push({ kind: 'asset', id, text: assetText(String(a.title ?? ''), String(a.original_name ?? ''), assetTags[id] ?? []) });
    }
    const todo = items.filter((i) => i.text);
    await embedder.warm();
    if (!enabled) return { embedded, skipped };
    for (const item of todo) {
      if (!enabled) break;
      const hash = await sha1Hex(item.text);
      if (hashes[`${item.kind}:${item.id}`] === hash) {
        skipped++;
        continue;
      }
      const vector = await embedder.embed(item.text);
      if (!vector || !enabled) break;
      await upsertEmbedding(item.kind, item.id, bytesOf(vector), hash);
      embedded++;
      await yieldToPage();
    }
  } catch {
    // the backfill ends quietly; the next load tries again
    if (embedded > 0) dropVectorCache();
    return { embedded, skipped };
  }
  if (embedded > 0) dropVectorCache();
  console.info(`[vorne] embedding indexer: embedded ${embedded}, skipped ${skipped}`);
  return { embedded, skipped };
}

// ---- searches -----------------------------------------------------------------------------------

export interface SemanticResult {
  kind: string;
  id: string;
  score: number;
}

export async function semanticSearch(query: string, k = 12, minScore = 0.2): Promise<SemanticResult[]> {
  const q = query.trim();
  if (!q) return [];
  try {
    const [vector, stored] = await Promise.all([embedder.embed(q), storedVectors()]);
    if (!vector) {
      semanticDown = embedder.lastFailure || 'the embedding model did not answer';
      return [];
    }
    semanticDown = null;
    return rankVectors(vector, stored, k, minScore);
  } catch (e) {
    semanticDown = e instanceof Error ? e.message : String(e);
    return [];
  }
}

/** Chats of the code editor and of the design studio show only while their plug-in is on. */
export function chatVisible(origin: string | null): boolean {
  if (origin === 'vorne') return isEnabled('@vorne/editor');
  if (origin === 'canvix') return isEnabled('@vorne/canvix');
  return true;
}

const visible = (h: SearchHit) => h.entityType !== 'chat' || chatVisible(h.chatOrigin);

async function resolveSemantic(results: SemanticResult[]): Promise<Map<string, SearchHit>> {
  const ids = (kind: string) => results.filter((r) => r.kind === kind).map((r) => r.id);
  const marks = (n: number) => Array.from({ length: n }, (_, i) => `$${i + 1}`).join(', ');
  const out = new Map<string, SearchHit>();
  const noteIds = ids('note');
  const chatIds = ids('chat');
  const assetIds = ids('asset');
  const [notes, chats, assets] = await Promise.all([
    noteIds.length ? select<Record<string, unknown>>(`SELECT id, title, plaintext, kind FROM notes WHERE id IN (${marks(noteIds.length)})`, noteIds) : [],
    chatIds.length ? select<Record<string, unknown>>(`SELECT id, title, searchable_text, origin FROM chats WHERE id IN (${marks(chatIds.length)})`, chatIds) : [],
    assetIds.length ? select<Record<string, unknown>>(`SELECT id, title, original_name FROM assets WHERE id IN (${marks(assetIds.length)})`, assetIds) : [],
  ]);
  const text = (v: unknown) => (typeof v === 'string' ? v : '');
  for (const n of notes)
    out.set(`note:${n.id}`, {
      entityId: String(n.id), entityType: 'note', title: text(n.title).trim() || 'Untitled',
      snippet: text(n.plaintext).slice(0, 160), noteKind: text(n.kind) || 'note', chatOrigin: null,
    });
  for (const c of chats)
    out.set(`chat:${c.id}`, {
      entityId: String(c.id), entityType: 'chat', title: text(c.title).trim() || 'Untitled chat',
      snippet: text(c.searchable_text).slice(0, 160), noteKind: null, chatOrigin: text(c.origin) || null,
    });
  for (const a of assets)
    out.set(`asset:${a.id}`, {
      entityId: String(a.id), entityType: 'asset', title: text(a.title) || text(a.original_name) || 'Asset',
      snippet: '', noteKind: null, chatOrigin: null,
    });
  return out;
}

/** Full-text hits first, then meaning-only hits by score, without repeats, up to the limit. */
export async function hybridSearch(query: string, limit = 20): Promise<SearchHit[]> {
  const q = query.trim();
  if (!q) return [];
  const [fts, semantic] = await Promise.all([searchArchive(q, limit), semanticSearch(q, limit, 0.35)]);
  const out: SearchHit[] = [];
  const seen = new Set<string>();
  for (const h of fts) {
    seen.add(`${h.entityType}:${h.entityId}`);
    if (!visible(h)) continue;
    if (out.length >= limit) return out;
    out.push(h);
  }
  if (out.length >= limit) return out;
  const extra = semantic.filter((r) => !seen.has(`${r.kind}:${r.id}`));
  if (extra.length === 0) return out;
  let resolved: Map<string, SearchHit>;
  try {
    resolved = await resolveSemantic(extra);
  } catch {
    return out;
  }
  for (const r of extra) {
    const hit = resolved.get(`${r.kind}:${r.id}`);
    if (!hit || !visible(hit)) continue;
    if (out.length >= limit) break;
    out.push(hit);
  }
  return out;
}
