import { execFileSync } from 'node:child_process';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { openTestDb } from '../../../lib/db/testDb';

const current: { t: ReturnType<typeof openTestDb> | null } = { t: null };
vi.mock('../../../lib/transport', () => ({
  invoke: (cmd: string, args: Record<string, unknown>) => current.t!.invoke(cmd, args),
  listen: async () => () => {},
}));

const client = await import('./client');
const indexer = await import('./indexer');
const ask = await import('./ask');
const { bytesOf, floatsOf, sha1Hex } = await import('./text');
const { usePluginState } = await import('../../../lib/plugins');
const { insertNote } = await import('../../../lib/db/notes');
const { upsertChat } = await import('../../../lib/db/chats');

const rows = (sql: string, ...v: unknown[]) => current.t!.db.prepare(sql).all(...v) as Record<string, unknown>[];
const sha1sum = (text: string) => execFileSync('sha1sum', { input: text }).toString().split(' ')[0];

// A stand-in model: each known word has its own axis, "car" and "automobile" share one.
const AXES: Record<string, number> = { fixed: 0, car: 1, automobile: 1, brakes: 2, milk: 3, trip: 4, lisbon: 5 };
function vectorOf(text: string): Float32Array {
  const v = new Float32Array(8);
  for (const w of text.toLowerCase().split(/\W+/)) if (w in AXES) v[AXES[w]] += 1;
  const n = Math.hypot(...v);
  return n ? v.map((x) => x / n) : v;
}
const embedded: string[] = [];
const fakeModel = {
  fail: false,
  async embed(text: string) {
    if (fakeModel.fail) return null;
    embedded.push(text);
    return vectorOf(text);
  },
  async warm() {},
};

async function note(id: string, title: string, plaintext: string, kind = 'note') {
  await insertNote({
    id, title, blocks_json: '[]', plaintext, parent_id: null, kind, location: '', collection_id: null, favorite: 0, created_at: 1, updated_at: 1,
  } as never);
}
async function chat(id: string, title: string, text: string, origin: string) {
  await upsertChat({
    id, title, messages_json: '[]', searchable_text: text, session_id: null, project_id: null, total_cost_usd: 0, origin, created_at: 1, updated_at: 1,
  });
}

beforeEach(() => {
  current.t = openTestDb();
  embedded.length = 0;
  fakeModel.fail = false;
  indexer.setEmbedderForTests(fakeModel);
  indexer.dropVectorCache();
  indexer.setIndexerEnabled(true);
  usePluginState.setState({ hydrated: true, disabledIds: [] });
});
afterEach(() => {
  indexer.setIndexerEnabled(false);
  vi.useRealTimers();
});

describe('worker client', () => {
  class FakeWorker {
    static made: FakeWorker[] = [];
    sent: { id: number }[] = [];
    terminated = false;
    onmessage: ((e: { data: unknown }) => void) | null = null;
    onerror: ((e: unknown) => void) | null = null;
    constructor() {
      FakeWorker.made.push(this);
    }
    postMessage(m: { id: number }) {
      this.sent.push(m);
    }
    terminate() {
      this.terminated = true;
    }
  }
  beforeEach(() => void (FakeWorker.made = []));

  it('a request left unanswered fails every pending one with the time-out text, and the next starts a new worker', async () => {
    vi.useFakeTimers();
    const c = new client.EmbeddingClient(() => new FakeWorker());
    const a = c.request({ op: 'warm' }).catch((e) => e.message);
    vi.advanceTimersByTime(1000);
    const b = c.request({ op: 'embed', texts: ['x'] }).catch((e) => e.message);
    expect(FakeWorker.made[0].sent.map((m) => m.id)).toEqual([1, 2]);
    vi.advanceTimersByTime(client.EMBED_TIMEOUT_MS - 1000);
    expect(await a).toBe('Local inference timed out. Please retry.');
    expect(await b).toBe('Local inference timed out. Please retry.');
    expect(FakeWorker.made[0].terminated).toBe(true);
    void c.request({ op: 'warm' }).catch(() => {});
    expect(FakeWorker.made).toHaveLength(2);
    expect(FakeWorker.made[1].sent[0].id).toBe(3);
  });

  it.each([
    ['a reply with ok false', { id: 1, ok: false, error: 'model gone' }, 'model gone'],
    ['an undecodable message', 'garbage', 'Could not decode inference response'],
  ])('%s resets the worker with its text', async (_, reply, text) => {
    const c = new client.EmbeddingClient(() => new FakeWorker());
    const p = c.request({ op: 'warm' }).catch((e) => e.message);
    FakeWorker.made[0].onmessage!({ data: reply });
    expect(await p).toBe(text);
    expect(FakeWorker.made[0].terminated).toBe(true);
  });

  it('a crashed worker fails with its message or the crash text; embed answers null, matched by id', async () => {
    const c = new client.EmbeddingClient(() => new FakeWorker());
    const p = c.request({ op: 'warm' }).catch((e) => e.message);
    FakeWorker.made[0].onerror!({});
    expect(await p).toBe('Inference worker crashed');
    const v = c.embed('hello');
    expect(await c.embed('   ')).toBeNull();
    const w = FakeWorker.made[1];
    const buf = Float32Array.from([0.6, 0.8]).buffer;
    w.onmessage!({ data: { id: 2, ok: true, value: [buf] } });
    expect(Array.from((await v)!)).toEqual([Float32Array.from([0.6])[0], Float32Array.from([0.8])[0]]);
    const failing = c.embed('again');
    w.onerror!({ message: 'out of memory' });
    expect(await failing).toBeNull();
  });
});

describe('indexer', () => {
  it('stores the hash of the embedded text and its vector; two edits within 2 s embed once, the later text', async () => {
    vi.useFakeTimers();
    let text = 'Trip\nLisbon first';
    indexer.scheduleEmbedding('note', 'n1', () => text);
    vi.advanceTimersByTime(1500);
    text = 'Trip\nLisbon, then the car';
    indexer.scheduleEmbedding('note', 'n1', () => text);
    vi.advanceTimersByTime(1999);
    expect(embedded).toEqual([]);
    vi.advanceTimersByTime(1);
    vi.useRealTimers();
    await vi.waitFor(() => expect(rows('SELECT * FROM embeddings')).toHaveLength(1));
    expect(embedded).toEqual(['Trip\nLisbon, then the car']);
    const row = rows('SELECT * FROM embeddings')[0];
    expect(row.text_hash).toBe(sha1sum('Trip\nLisbon, then the car'));
    const bytes = JSON.parse(String(row.vector)) as number[];
    expect(bytes).toHaveLength(32);
    const v = floatsOf(Uint8Array.from(bytes));
    expect(Math.hypot(...v)).toBeCloseTo(1, 5);
  });

  it('switching the indexer off cancels scheduled updates; unchanged text is not embedded again', async () => {
    vi.useFakeTimers();
    indexer.scheduleEmbedding('note', 'n1', () => 'Milk');
    indexer.setIndexerEnabled(false);
    vi.advanceTimersByTime(5000);
    vi.useRealTimers();
    expect(embedded).toEqual([]);

    await note('n2', 'Milk', 'buy it');
    indexer.setIndexerEnabled(true);
    expect(await indexer.backfill()).toEqual({ embedded: 1, skipped: 0 });
    expect(await indexer.backfill()).toEqual({ embedded: 0, skipped: 1 });
    expect(embedded).toEqual(['Milk\nbuy it']);
  });

  it('the backfill embeds notes, chats and assets in order; a failing model ends it', async () => {
    await note('n1', '', 'car notes');
    await chat('c1', '', 'about brakes', 'archives');
    current.t!.db.prepare("INSERT INTO assets (id, kind, title, file_path, mime_type, size_bytes, original_name, created_at) VALUES ('a1', 'image', 'Roses', '/x', 'image/png', 1, 'roses.png', 1)").run();
    const log = vi.spyOn(console, 'info').mockImplementation(() => {});
    expect(await indexer.backfill()).toEqual({ embedded: 3, skipped: 0 });
    expect(embedded).toEqual(['Untitled\ncar notes', 'Untitled chat\nabout brakes', 'Roses\nroses.png']);
    expect(log).toHaveBeenCalledWith('[vorne] embedding indexer: embedded 3, skipped 0');
    await note('n9', 'Another', 'text');
    fakeModel.fail = true;
    expect((await indexer.backfill()).embedded).toBe(0);
    expect(rows('SELECT entity_id FROM embeddings').map((r) => r.entity_id).sort()).toEqual(['a1', 'c1', 'n1']);
    log.mockRestore();
  });
});

describe('hybrid search', () => {
  async function indexAll() {
    await indexer.backfill();
    indexer.dropVectorCache();
  }

  it('lists meaning-only hits after the full-text hits, each item once', async () => {
    await note('brakes', 'Fixed the car brakes', 'at the garage');
    await note('auto', 'Automobile insurance', 'renewal due');
    await indexAll();
    const hits = await indexer.hybridSearch('automobile');
    expect(hits.map((h) => h.entityId)).toEqual(['auto', 'brakes']);
    expect(hits[1]).toMatchObject({ title: 'Fixed the car brakes', snippet: 'at the garage', noteKind: 'note' });
  });

  it('a full list of full-text hits leaves no room for semantic ones; a failing model leaves full text alone', async () => {
    for (let i = 0; i < 3; i++) await note(`t${i}`, `Trip ${i}`, 'lisbon');
    await note('car', 'Car', 'fixed');
    await indexAll();
    expect((await indexer.hybridSearch('trip', 3)).map((h) => h.entityId).sort()).toEqual(['t0', 't1', 't2']);
    fakeModel.fail = true;
    expect((await indexer.hybridSearch('car automobile', 5)).map((h) => h.entityId)).toEqual([]);
    expect((await indexer.hybridSearch('car', 5)).map((h) => h.entityId)).toEqual(['car']);
  });

  it('hides chats of a disabled code editor or design studio, in both lists', async () => {
    await chat('v', 'Brakes in vorne', 'car', 'vorne');
    await chat('d', 'Brakes in canvix', 'car', 'canvix');
    await chat('a', 'Brakes here', 'car', 'archives');
    await indexAll();
    usePluginState.setState({ hydrated: true, disabledIds: ['@vorne/canvix'] });
    expect((await indexer.hybridSearch('brakes')).map((h) => h.entityId).sort()).toEqual(['a', 'v']);
    expect((await indexer.hybridSearch('automobile')).map((h) => h.entityId).sort()).toEqual(['a', 'v']);
  });

  it('skips a stored vector that is not a byte list', async () => {
    await note('ok', 'Car', '');
    await note('bad', 'Other', '');
    await indexAll();
    current.t!.db.prepare("UPDATE embeddings SET vector = '[1,2,3]' WHERE entity_id = 'bad'").run();
    indexer.dropVectorCache();
    expect((await indexer.semanticSearch('automobile')).map((r) => r.id)).toEqual(['ok']);
  });
});

describe('ask your archive', () => {
  const hit = (id: string, type: string, kind: string | null = null) => ({ entityId: id, entityType: type, title: id, snippet: `about ${id}`, noteKind: kind, chatOrigin: null });

  it('with only chat and asset hits answers without a model call', async () => {
    const analyze = vi.fn();
    ask.askDeps.search = async () => [hit('c', 'chat'), hit('a', 'asset')];
    ask.askDeps.analyze = analyze;
    await ask.useAskArchive.getState().ask('  what car?  ');
    expect(ask.useAskArchive.getState().result).toEqual({ answer: "I couldn't find anything in your notes about that yet.", sources: [] });
    expect(analyze).not.toHaveBeenCalled();
  });

  it('says when search by meaning is unavailable instead of a bare "nothing found"', async () => {
    ask.askDeps.search = (q) => indexer.hybridSearch(q, 14);
    await note('car', 'Car', 'fixed');
    await indexer.backfill();
    indexer.dropVectorCache();
    fakeModel.fail = true;
    await ask.useAskArchive.getState().ask('automobile');
    expect(ask.useAskArchive.getState().result?.answer).toBe(
      "I couldn't find anything in your notes about that yet. Search by meaning is unavailable (the embedding model did not answer), so only notes containing the words of your question were searched.",
    );
    fakeModel.fail = false;
    await ask.useAskArchive.getState().ask('zebra');
    expect(ask.useAskArchive.getState().result?.answer).toBe("I couldn't find anything in your notes about that yet.");
  });

  it('sends at most six note sources in the fixed prompt and keeps the reply trimmed', async () => {
    const hits = [hit('c', 'chat'), ...Array.from({ length: 8 }, (_, i) => hit(`n${i}`, 'note', i === 1 ? 'journal' : 'note'))];
    hits[3] = { ...hits[3], snippet: '   ' };
    ask.askDeps.search = async () => hits;
    let prompt = '';
    ask.askDeps.analyze = async (p) => ((prompt = p), '  Yes [1].  ');
    await ask.useAskArchive.getState().ask('q?');
    const r = ask.useAskArchive.getState().result!;
    expect(r.answer).toBe('Yes [1].');
    expect(r.sources.map((s) => `${s.n}:${s.id}:${s.kind}`)).toEqual(['1:n0:note', '2:n1:journal', '3:n3:note', '4:n4:note', '5:n5:note', '6:n6:note']);
    expect(prompt.startsWith("You are answering a question using ONLY the user's own notes below. Cite every claim with its source number in square brackets like [1] or [2]. If the notes don't contain the answer, say so plainly — do not invent. Be concise.\n\n=== NOTES ===\n[1] n0\nabout n0\n\n---\n\n[2] n1\n")).toBe(true);
    expect(prompt.endsWith('[6] n6\nabout n6\n=== END NOTES ===\n\nQuestion: q?')).toBe(true);
  });

  it('a failure shows its text; closing aborts the running request and drops its answer', async () => {
    ask.askDeps.search = async () => {
      throw new Error('fts5: syntax error');
    };
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    await ask.useAskArchive.getState().ask('x');
    expect(ask.useAskArchive.getState().error).toBe('fts5: syntax error');
    ask.askDeps.search = async () => [hit('n', 'note')];
    let signal: AbortSignal | null = null;
    ask.askDeps.analyze = (_p, s) => ((signal = s), new Promise((_, reject) => s.addEventListener('abort', () => reject(new Error('Analysis cancelled.')))));
    const running = ask.useAskArchive.getState().ask('y');
    await vi.waitFor(() => expect(signal).not.toBeNull());
    ask.useAskArchive.getState().close();
    await running;
    expect(signal!.aborted).toBe(true);
    expect(ask.useAskArchive.getState()).toMatchObject({ loading: false, result: null });
    err.mockRestore();
  });

  it.each([
    ['[1] and [6] cite, [7] and [0] stay text', 'A [1] B [6] C [7] [0]', ['A ', { n: 1 }, ' B ', { n: 6 }, ' C [7] [0]']],
    ['no markers', 'plain', ['plain']],
  ])('citations: %s', (_, answer, parts) => {
    expect(ask.splitCitations(answer, 6)).toEqual(parts);
  });
});

it('a text hash is sha1sum of its UTF-8 bytes, and the vector bytes are little-endian floats', async () => {
  expect(await sha1Hex('Grüße\n✓')).toBe(sha1sum('Grüße\n✓'));
  expect(Array.from(bytesOf([1]))).toEqual([0, 0, 128, 63]);
});
