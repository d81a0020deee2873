// The codebase index: source files cut into chunks at declarations, each chunk embedded and stored
// with the file's hash, so that an unchanged file is never embedded twice; and the semantic search
// over the stored chunks that Vornix and inline edits use.
import { create } from 'zustand';
import { editorBusy } from '../../../lib/busy';
import { nativeCommands } from '../../../lib/commands.generated';
import { deleteCodeFile, replaceCodeChunks } from '../../../lib/db/code';
import { listCodeChunks, listCodeFileHashes } from '../../../lib/db/embeddings';
import { errorText } from '../../../shell/errors';
import { extensionOf } from '../model/descriptors';
import { isUnder, relativeTo } from '../model/paths';
import { useFsVersion, useProjectStore } from '../stores';
import { projectTree, type TreeNode } from '../projectTree';
import { bytesOf, codeEmbedder, floatsOf, sha1Hex } from './embedder';
import { rankChunks, type CodeHit } from './rank';

export type { CodeHit };

export const INDEXED_EXTENSIONS = new Set([
  'ts', 'tsx', 'js', 'jsx', 'mjs', 'cjs', 'rs', 'py', 'go', 'java', 'kt', 'swift', 'c', 'h', 'm', 'cpp', 'hpp', 'cc', 'cs',
  'rb', 'php', 'css', 'scss', 'less', 'html', 'vue', 'svelte', 'sql', 'sh', 'zsh', 'bash', 'toml', 'yaml', 'yml', 'md',
]);
export const MAX_CHUNK_LINES = 70;
export const MIN_SPLIT_LINES = 12;
export const MAX_FILE_CHARS = 200_000;
export const MAX_AVG_LINE = 300;
export const EMBED_BATCH = 8;
export const START_DELAY_MS = 4000;
export const REINDEX_DELAY_MS = 1500;

const BUSY_INDEX = "Wait for Vorne's codebase index to finish before disabling the plugin.";
const BUSY_REINDEX = "Wait for Vorne's saved file to finish indexing before disabling the plugin.";

export const isIndexed = (path: string) => INDEXED_EXTENSIONS.has(extensionOf(path));

const DECLARATION = new RegExp(
  [
    String.raw`^(?:export\s+)?(?:default\s+)?(?:async\s+)?(?:function\b|class\b|interface\b|type\s+\w+\s*=|enum\b|(?:const|let)\s+\w+\s*=)`,
    String.raw`^(?:pub(?:\([^)]*\))?\s+)?(?:async\s+)?(?:fn|impl|struct|trait|mod)\b`,
    String.raw`^(?:def|class)\s+\w+`,
    String.raw`^func\b`,
    String.raw`^#{1,3} `,
    String.raw`^[.#:\w\[\]="*>+~\s,-]+\{\s*$`,
  ].join('|'),
);

export const startsDeclaration = (line: string) => DECLARATION.test(line);

export interface Chunk {
  idx: number;
  startLine: number;
  endLine: number;
  text: string;
}

/** Lines grouped into chunks of at most 70, closed before a declaration once they hold 12. */
export function chunkLines(text: string): Chunk[] {
  const lines = text.split('\n');
  // The newline that ends the last line opens no line of its own.
  if (lines.length > 1 && lines[lines.length - 1] === '') lines.pop();
  const out: Chunk[] = [];
  let start = 0;
  const close = (end: number) => {
    const body = lines.slice(start, end).join('\n');
    if (body.trim()) out.push({ idx: out.length, startLine: start + 1, endLine: end, text: body });
    start = end;
  };
  for (let i = 0; i < lines.length; i++) {
    const size = i - start;
    if (size >= MAX_CHUNK_LINES || (size >= MIN_SPLIT_LINES && startsDeclaration(lines[i]))) close(i);
  }
  close(lines.length);
  return out;
}

export const chunkEmbeddingText = (rel: string, c: Chunk) => `${rel} (lines ${c.startLine}-${c.endLine})\n${c.text}`;

export function skipFile(text: string): boolean {
  if (text.length > MAX_FILE_CHARS) return true;
  const lines = text.split('\n').length;
  return text.length / lines > MAX_AVG_LINE;
}

// ---- indexing ------------------------------------------------------------------------------------

export const useCodebaseIndex = create<{ state: 'idle' | 'indexing' | 'ready'; total: number; done: number }>(() => ({
  state: 'idle', total: 0, done: 0,
}));

let searchCache: { projectId: string; rows: Promise<{ path: string; startLine: number; endLine: number; vector: Float32Array }[]> } | null = null;
const dropSearchCache = () => void (searchCache = null);

/** Indexes one file; true when it was embedded anew. */
export async function indexFile(projectId: string, root: string, path: string, knownHash?: string | null): Promise<boolean> {
  const rel = relativeTo(root, path);
  let text: string;
  try {
    text = await nativeCommands.readFile(path);
  } catch {
    if (knownHash !== null) await deleteCodeFile(projectId, rel).catch(() => {});
    dropSearchCache();
    return false;
  }
  if (skipFile(text)) {
    if (knownHash) {
      await deleteCodeFile(projectId, rel);
      dropSearchCache();
    }
    return false;
  }
  const hash = await sha1Hex(text);
  if (hash === knownHash) return false;
  const chunks = chunkLines(text);
  const kept: { idx: number; startLine: number; endLine: number; vector: number[] }[] = [];
  for (let i = 0; i < chunks.length; i += EMBED_BATCH) {
    const batch = chunks.slice(i, i + EMBED_BATCH);
    const vectors = await codeEmbedder().embedMany(batch.map((c) => chunkEmbeddingText(rel, c)));
    batch.forEach((c, j) => {
      const v = vectors[j];
      if (v) kept.push({ idx: c.idx, startLine: c.startLine, endLine: c.endLine, vector: Array.from(bytesOf(v)) });
    });
  }
  await replaceCodeChunks(projectId, rel, hash, kept);
  dropSearchCache();
  return true;
}

function treeFiles(n: TreeNode, out: string[] = []): string[] {
  for (const c of n.children ?? []) {
    if (c.is_dir) treeFiles(c, out);
    else if (isIndexed(c.path)) out.push(c.path);
  }
  return out;
}

/** Calls `show` with the latest value given, at most once per frame (a tenth of a second). */
export function latestPerFrame<T>(show: (value: T) => void, ms = 100) {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let latest: { value: T } | null = null;
  const flush = () => {
    clearTimeout(timer);
    timer = undefined;
    if (latest) show(latest.value);
    latest = null;
  };
  const give = (value: T) => {
    latest = { value };
    timer ??= setTimeout(flush, ms);
  };
  return Object.assign(give, { flush });
}

let generation = 0;
let running: Promise<void> | null = null;
let wanted: { projectId: string; root: string } | null = null;

/** Indexes a whole project; a request during a run waits for it, the newest request winning. */
export function indexCodebase(projectId: string, root: string): Promise<void> {
  wanted = { projectId, root };
  if (running) return running.then(() => undefined);
  running = (async () => {
    try {
      while (wanted) {
        const w = wanted;
        wanted = null;
        await editorBusy.run('codebase-index', BUSY_INDEX, () => runIndex(w.projectId, w.root, generation));
      }
    } finally {
      running = null;
    }
  })();
  return running;
}

async function runIndex(projectId: string, root: string, gen: number): Promise<void> {
  let embedded = 0;
  try {
    const files = treeFiles(await projectTree(root, 10, useFsVersion.getState().version));
    if (gen !== generation) return;
    const hashes = await listCodeFileHashes(projectId);
    const present = new Set(files.map((f) => relativeTo(root, f)));
    for (const rel of Object.keys(hashes)) {
      if (!present.has(rel)) await deleteCodeFile(projectId, rel);
    }
    useCodebaseIndex.setState({ state: 'indexing', total: files.length, done: 0 });
    // Files already indexed go by quickly: the count shown is the latest one, once per frame.
    const shown = latestPerFrame((done: number) => gen === generation && useCodebaseIndex.setState({ done }));
    let done = 0;
    for (const f of files) {
      if (gen !== generation) return;
      const known = hashes[relativeTo(root, f)];
      if (await indexFile(projectId, root, f, known ?? null).catch(() => false)) embedded++;
      shown(++done);
    }
    shown.flush();
  } catch (e) {
    console.error('[vorne] codebase index failed', errorText(e));
  } finally {
    dropSearchCache();
    if (gen === generation) useCodebaseIndex.setState({ state: 'ready' });
  }
  console.info(`[vorne] codebase index: re-embedded ${embedded} files`);
}

let startTimer: ReturnType<typeof setTimeout> | undefined;
const reindexTimers = new Map<string, ReturnType<typeof setTimeout>>();

/** Indexes the active project 4 s after activation and after every project switch. */
export function startCodebaseIndexing(): () => void {
  const schedule = () => {
    clearTimeout(startTimer);
    dropSearchCache();
    const p = useProjectStore.getState().active;
    if (!p) return;
    startTimer = setTimeout(() => void indexCodebase(p.id, p.root_path), START_DELAY_MS);
  };
  schedule();
  const off = useProjectStore.subscribe((s, prev) => {
    if (s.active?.id === prev.active?.id) return;
    // The project left is no longer indexed, nor its count shown: its run stops at the next file.
    abandonRun();
    schedule();
  });
  return () => {
    off();
    stopCodebaseIndexing();
  };
}

function abandonRun(): void {
  generation++;
  wanted = null;
  useCodebaseIndex.setState({ state: 'idle', total: 0, done: 0 });
}

export function stopCodebaseIndexing(): void {
  generation++;
  clearTimeout(startTimer);
  for (const t of reindexTimers.values()) clearTimeout(t);
  reindexTimers.clear();
  wanted = null;
  dropSearchCache();
  useCodebaseIndex.setState({ state: 'idle', total: 0, done: 0 });
}

/** After a save: the file is embedded again 1.5 s after its last save, if its text changed. */
export function scheduleCodeFileReindex(path: string): void {
  const p = useProjectStore.getState().active;
  if (!p || !isUnder(path, p.root_path) || !isIndexed(path)) return;
  clearTimeout(reindexTimers.get(path));
  reindexTimers.set(
    path,
    setTimeout(() => {
      reindexTimers.delete(path);
      void editorBusy
        .run(`code-reindex:${path}`, BUSY_REINDEX, async () => {
          const { getCodeFileHash } = await import('../../../lib/db/embeddings');
          const known = await getCodeFileHash(p.id, relativeTo(p.root_path, path));
          await indexFile(p.id, p.root_path, path, known);
        })
        .catch((e) => console.error('[vorne] code re-index failed', errorText(e)));
    }, REINDEX_DELAY_MS),
  );
}

// ---- search ----------------------------------------------------------------------------------------

function storedChunks(projectId: string) {
  if (!searchCache || searchCache.projectId !== projectId) {
    const rows = listCodeChunks(projectId).then((list) =>
      list.map((r) => ({ path: r.path, startLine: r.start_line, endLine: r.end_line, vector: floatsOf(r.vector) })),
    );
    const entry = { projectId, rows };
    searchCache = entry;
    rows.catch(() => {
      if (searchCache === entry) searchCache = null;
    });
  }
  return searchCache.rows;
}

export async function searchCodebase(query: string, projectId: string, k = 4): Promise<CodeHit[]> {
  if (!query.trim()) return [];
  const [vector] = await codeEmbedder().embedMany([query]);
  if (!vector) return [];
  return rankChunks(vector, await storedChunks(projectId), k);
}
