import { beforeEach, describe, expect, it, vi } from 'vitest';
import { openTestDb } from './testDb';

const current: { t: ReturnType<typeof openTestDb> | null } = { t: null };
vi.mock('../transport', () => ({
  invoke: (cmd: string, args: Record<string, unknown>) => current.t!.invoke(cmd, args),
}));

const emb = await import('./embeddings');
const code = await import('./code');

beforeEach(() => {
  current.t = openTestDb();
});
const rows = (sql: string) => current.t!.db.prepare(sql).all() as Record<string, unknown>[];
const raw = (sql: string, ...params: unknown[]) => current.t!.db.prepare(sql).run(...params);

const bytes = (n: number, v = 7) => new Array<number>(n).fill(v);

describe('vector codec', () => {
  it.each([
    ['no bytes', [], false],
    ['3 bytes', bytes(3), false],
    ['4 bytes', bytes(4), true],
    ['6 bytes', bytes(6), false],
    ['65,536 bytes', bytes(65_536, 255), true],
    ['65,540 bytes', bytes(65_540), false],
    ['a value above 255', [0, 0, 0, 256], false],
    ['a fraction', [0, 0, 0, 1.5], false],
    ['a negative value', [0, 0, 0, -1], false],
  ])('%s: written only when valid, and read back the same way', (_, list, valid) => {
    if (valid) expect(emb.encodeVector(list)).toBe(JSON.stringify(list));
    else expect(() => emb.encodeVector(list)).toThrow(emb.INVALID_EMBEDDING);
    expect(emb.decodeVector(JSON.stringify(list))).toEqual(valid ? Uint8Array.from(list) : null);
  });

  it('reads text up to the length limit and no further', () => {
    const body = '[0,0,128,63]';
    expect(emb.decodeVector(' '.repeat(262_146 - body.length) + body)).toEqual(Uint8Array.from([0, 0, 128, 63]));
    expect(emb.decodeVector(' '.repeat(262_147 - body.length) + body)).toBeNull();
  });

  it.each([
    ['a byte array', Uint8Array.from([1, 2, 3, 4]), [1, 2, 3, 4]],
    ['a list of bytes', [1, 2, 3, 4], [1, 2, 3, 4]],
    ['text that is not JSON', '[1,2,', null],
    ['a JSON object', '{"a":1}', null],
    ['a number', 4, null],
    ['null', null, null],
  ])('decodes %s', (_, stored, expected) => {
    expect(emb.decodeVector(stored)).toEqual(expected === null ? null : Uint8Array.from(expected));
  });
});

describe('embeddings', () => {
  it('stores 1.0 as its byte list and replaces a vector in place', async () => {
    const one = new Uint8Array(new Float32Array([1]).buffer);
    await emb.upsertEmbedding('note', 'N1', one, 'h1');
    expect(rows('SELECT vector FROM embeddings')).toEqual([{ vector: '[0,0,128,63]' }]);
    await emb.upsertEmbedding('note', 'N1', [1, 2, 3, 4], 'h2');
    await emb.upsertEmbedding('chat', 'N1', [5, 6, 7, 8], 'h3');
    expect(await emb.listEmbeddingHashes()).toEqual({ 'note:N1': 'h2', 'chat:N1': 'h3' });
    await emb.deleteEmbedding('chat', 'N1');
    expect(await emb.listEmbeddings()).toEqual([{ kind: 'note', id: 'N1', vector: Uint8Array.from([1, 2, 3, 4]), textHash: 'h2' }]);
  });

  it('refuses an invalid vector without touching the stored one', async () => {
    await emb.upsertEmbedding('note', 'N1', [1, 2, 3, 4], 'h1');
    await expect(emb.upsertEmbedding('note', 'N1', [1, 2, 3], 'h2')).rejects.toBe(emb.INVALID_EMBEDDING);
    expect(rows('SELECT vector, text_hash FROM embeddings')).toEqual([{ vector: '[1,2,3,4]', text_hash: 'h1' }]);
  });

  it('skips stored rows whose vector cannot be read', async () => {
    for (const [id, v] of [['a', '[1,2,3]'], ['b', 'oops'], ['c', '[9,9,9,9]']]) {
      raw("INSERT INTO embeddings VALUES ('note', ?, ?, 'h', 1)", id, v);
      raw("INSERT INTO code_embeddings VALUES ('P', ?, 0, 1, 2, 'fh', ?, 1)", id, v);
    }
    expect((await emb.listEmbeddings()).map((e) => e.id)).toEqual(['c']);
    expect(await emb.listCodeChunks('P')).toEqual([
      { path: 'c', chunk_idx: 0, start_line: 1, end_line: 2, hash: 'fh', vector: Uint8Array.from([9, 9, 9, 9]) },
    ]);
  });

  it('answers the file hash of code chunks per path', async () => {
    const chunk = (idx: number) => ({ idx, startLine: idx, endLine: idx + 1, vector: [0, 0, 0, idx] });
    await code.replaceCodeChunks('P', 'a.ts', 'ha', [chunk(0), chunk(1)]);
    await code.replaceCodeChunks('P', 'b.ts', 'hb', [chunk(0)]);
    await code.replaceCodeChunks('Q', 'a.ts', 'hq', [chunk(0)]);
    expect(await emb.listCodeFileHashes('P')).toEqual({ 'a.ts': 'ha', 'b.ts': 'hb' });
    expect(await emb.getCodeFileHash('Q', 'a.ts')).toBe('hq');
    expect(await emb.getCodeFileHash('Q', 'b.ts')).toBeNull();
    expect((await emb.listCodeChunks('P')).map((c) => [c.path, c.chunk_idx, c.vector[3]])).toEqual([
      ['a.ts', 0, 0],
      ['a.ts', 1, 1],
      ['b.ts', 0, 0],
    ]);
  });
});
