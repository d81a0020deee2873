import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { openTestDb } from '../../../lib/db/testDb';

const current: { t: ReturnType<typeof openTestDb> | null } = { t: null };
vi.mock('../../../lib/transport', () => ({
  invoke: (cmd: string, args: Record<string, unknown>) => current.t!.invoke(cmd, args),
  listen: async () => () => {},
}));

const { CallQueue } = await import('../learn/queue');
const { archivesBusy } = await import('../../../lib/busy');
const { useScanlarkPrefs } = await import('../../../lib/state/scanlarkPrefs');
const sl = await import('./store');
const { useToasts } = await import('../../../shell/toasts');

const state = () => sl.useScanlark.getState();
const rows = (sql: string) => current.t!.db.prepare(sql).all() as Record<string, any>[];

// The stand-in model: each prompt waits until the test releases it, or answers at once.
interface Pending {
  prompt: string;
  model: string;
  resolve(v: string): void;
  reject(e: Error): void;
}
let pending: Pending[] = [];
let autoReply: ((prompt: string) => string) | null = null;
let fetchFails: Record<string, string> = {};

const core = (over: Record<string, unknown> = {}) => JSON.stringify({ eli5: 'Does a thing.', category: 'Tool', capabilities: ['cli'], ...over });

const io: import('./store').ScanlarkIo = {
  analyze: (prompt, model) =>
    autoReply
      ? Promise.resolve(autoReply(prompt))
      : new Promise((resolve, reject) => pending.push({ prompt, model, resolve, reject })),
  fetchRepo: async (platform, repoId) => {
    if (fetchFails[repoId]) throw new Error(fetchFails[repoId]);
    return { platform, repo_id: repoId, description: `about ${repoId}`, language: 'Go', license: 'MIT', stars: 5, readme: 'Hello', languages: [{ name: 'Go', pct: 100 }], dependencies: [] };
  },
  fetchSource: async () => ({ tree: ['main.go'], files: [{ path: 'main.go', content: 'package main' }], degraded: false }),
};

const settle = () => new Promise((r) => setTimeout(r, 0));
const answer = async (i: number, reply: string) => {
  pending.splice(i, 1)[0].resolve(reply);
  await vi.waitFor(() => expect(true).toBe(true));
  for (let k = 0; k < 5; k++) await settle();
};

beforeEach(() => {
  current.t = openTestDb();
  pending = [];
  autoReply = null;
  fetchFails = {};
  useScanlarkPrefs.setState({ model: { default_model: 'claude-sonnet-4-6', per_part: { deepdive: 'provider:x/deep' } }, tone: 'neutral' });
  sl.resetScanlarkForTests({ io, queue: new CallQueue(0, () => 0, async () => {}) });
});
afterEach(() => archivesBusy.clear());

describe('scan jobs', () => {
  it('runs three at once, queues the fourth, and opens a report only when nothing else is pending', async () => {
    for (const id of ['a/one', 'b/two', 'c/three', 'd/four']) state().scan(id);
    await vi.waitFor(() => expect(pending).toHaveLength(3));
    expect(state().jobs.map((j) => [j.id, j.status])).toEqual([['job-0', 'running'], ['job-1', 'running'], ['job-2', 'running'], ['job-3', 'queued']]);
    expect(archivesBusy.reason()).toBe(sl.SCANLARK_BUSY);
    expect(pending[0].model).toBe('claude-sonnet-4-6');

    await answer(0, core());
    await vi.waitFor(() => expect(pending).toHaveLength(3));
    expect(state().jobs.map((j) => j.status)).toEqual(['done', 'running', 'running', 'running']);
    expect(state().current).toBeNull();

    pending.splice(1, 1)[0].reject(new Error('model down'));
    await answer(0, 'no json at all');
    await answer(0, core({ eli5: 'Four.' }));
    await vi.waitFor(() => expect(state().jobs.map((j) => j.status)).toEqual(['done', 'error', 'error', 'done']));
    expect(state().jobs[1].error).toBe('No JSON object found in Claude response');
    expect(state().jobs[2].error).toBe('model down');
    await vi.waitFor(() => expect(state().current?.repoId).toBe('d/four'));
    expect(state().library.map((e) => e.repo_id).sort()).toEqual(['a/one', 'd/four']);
    expect(archivesBusy.reason()).toBeNull();
  });

  it('refuses unreadable input, ignores a repeat while pending and replaces a finished job on rescan', async () => {
    state().scan('not a repo');
    expect(state().error).toBe('Not a recognized repo URL or owner/repo');
    expect(state().jobs).toEqual([]);

    state().setInput('https://github.com/o/n');
    state().scan('https://github.com/o/n');
    state().scan('o/n');
    expect(state().jobs).toHaveLength(1);
    expect(state().error).toBeNull();
    expect(state().input).toBe('');
    await vi.waitFor(() => expect(pending).toHaveLength(1));
    await answer(0, core());
    await vi.waitFor(() => expect(state().jobs[0].status).toBe('done'));
    current.t!.db.prepare(`UPDATE scanlark_scans SET lenses_json = '{"sktpg": {}}'`).run();

    state().scan('o/n');
    expect(state().jobs.map((j) => j.id)).toEqual(['job-1']);
    await vi.waitFor(() => expect(pending).toHaveLength(1));
    await answer(0, core());
    await vi.waitFor(() => expect(state().jobs[0].status).toBe('done'));
    expect(rows('SELECT repo_id, lenses_json FROM scanlark_scans')).toEqual([{ repo_id: 'o/n', lenses_json: '{}' }]);
  });

  it('shows a failed fetch on its job and saves nothing', async () => {
    fetchFails['o/gone'] = 'GitHub API 404: Not Found';
    state().scan('o/gone');
    await vi.waitFor(() => expect(state().jobs[0]).toMatchObject({ status: 'error', error: 'GitHub API 404: Not Found' }));
    expect(rows('SELECT * FROM scanlark_scans')).toEqual([]);
  });

  it('copies the fetched facts into the analysis and carries the voice on the scan', async () => {
    useScanlarkPrefs.setState({ tone: 'guide' });
    autoReply = () => core({ capabilities: ['nothing-known'], eli5: 'A vector database with an HNSW index.' });
    state().scan('o/n');
    await vi.waitFor(() => expect(state().current).not.toBeNull());
    const a = state().current!;
    expect(a).toMatchObject({ repoId: 'o/n', platform: 'github', language: 'Go', license: 'MIT', stars: 5, description: 'about o/n' });
    expect(a.capabilities[0]).toBe('vector-index');
    expect(rows('SELECT tone, model FROM scanlark_scans')).toEqual([{ tone: 'guide', model: 'claude-sonnet-4-6' }]);
  });
});

async function openReport(id = 'o/n') {
  autoReply = () => core();
  state().closeReport();
  state().scan(id);
  await vi.waitFor(() => expect(state().current?.repoId).toBe(id));
  autoReply = null;
}

describe('lenses', () => {
  it('a Deep Dive whose third call fails saves nothing and keeps earlier results', async () => {
    await openReport();
    current.t!.db.prepare(`UPDATE scanlark_scans SET lenses_json = '{"sktpg": {"score": {"value": 1}}}'`).run();
    await state().openFromLibrary('o/n');
    useScanlarkPrefs.setState({ tone: 'director' });
    const run = state().runDeepDive();
    expect(state().running).toBe('deepdive');
    await vi.waitFor(() => expect(pending).toHaveLength(1));
    expect(pending[0].model).toBe('provider:x/deep');
    expect(pending[0].prompt).toMatch(/^Voice & tone: /);
    expect(pending[0].prompt).toContain('=== main.go ===\npackage main');
    await answer(0, '{"atoms": [{"id": "core", "name": "Core", "purpose": "p"}]}');
    await vi.waitFor(() => expect(pending).toHaveLength(1));
    expect(pending[0].prompt).not.toMatch(/^Voice/);
    expect(pending[0].prompt).toContain('- core: Core — p');
    await answer(0, '{"links": []}');
    await vi.waitFor(() => expect(pending).toHaveLength(1));
    pending[0].reject(new Error('third call failed'));
    await run;
    expect(state()).toMatchObject({ running: null, error: 'third call failed', lenses: { sktpg: { score: { value: 1 } } } });
    expect(JSON.parse(rows('SELECT lenses_json FROM scanlark_scans')[0].lenses_json)).toEqual({ sktpg: { score: { value: 1 } } });
  });

  it('reads no GitHub source for a repository of another platform', async () => {
    autoReply = () => core();
    state().scan('https://gitlab.com/group/proj');
    await vi.waitFor(() => expect(state().current?.repoId).toBe('group/proj'));
    const sources: string[] = [];
    const fetchSource = io.fetchSource;
    io.fetchSource = async (id) => (sources.push(id), fetchSource(id));
    const seen: string[] = [];
    autoReply = (p) => (seen.push(p), '{"bottleneck": {}}');
    try {
      await state().runFramework('toc');
    } finally {
      io.fetchSource = fetchSource;
    }
    expect(sources).toEqual([]);
    expect(seen[0]).toContain('(no file tree — work from the README + description)\n\n(no source files available)');
    expect(state().lenses).toEqual({ frameworks: { toc: { bottleneck: {} } } });
  });

  it('saves a result with the repository it ran for, even after another report opened', async () => {
    await openReport('a/one');
    await openReport('b/two');
    await state().openFromLibrary('a/one');
    const run = state().runFramework('toc');
    expect(state().activeFramework).toBe('toc');
    await vi.waitFor(() => expect(pending).toHaveLength(1));
    await state().openFromLibrary('b/two');
    pending[0].resolve('{"bottleneck": {"name": "docs"}}');
    await run;
    const saved = Object.fromEntries(rows('SELECT repo_id, lenses_json FROM scanlark_scans').map((r) => [r.repo_id, JSON.parse(r.lenses_json)]));
    expect(saved).toEqual({ 'a/one': { frameworks: { toc: { bottleneck: { name: 'docs' } } } }, 'b/two': {} });
    expect(state().lenses).toEqual({});
    expect(state().activeFramework).toBeNull();
  });

  it('re-tag replaces the capabilities and keeps the lenses; an empty answer changes nothing', async () => {
    await openReport();
    current.t!.db.prepare(`UPDATE scanlark_scans SET lenses_json = '{"sktpg": {}}'`).run();
    autoReply = () => 'no idea';
    await state().retag('o/n');
    expect(state().current!.capabilities).toEqual(['cli']);
    autoReply = () => '{"capabilities": ["RAG", "bogus", "auth"]}';
    await state().retag('o/n');
    expect(state().current!.capabilities).toEqual(['rag', 'auth']);
    const r = rows('SELECT analysis_json, lenses_json FROM scanlark_scans')[0];
    expect(JSON.parse(r.analysis_json).capabilities).toEqual(['rag', 'auth']);
    expect(r.lenses_json).toBe('{"sktpg":{}}');
    expect(state().library[0].analysis.capabilities).toEqual(['rag', 'auth']);
  });

  it('fuses two library repos and reports a reply without JSON', async () => {
    await openReport('a/one');
    await openReport('b/two');
    state().openCombinator();
    expect(state().current).toBeNull();
    autoReply = () => '{"title": "T", "contributions": [{"repoId": "a/one", "role": "x"}, {"repoId": "z/other", "role": "y"}], "novelty": 3}';
    await state().runCombinator(['a/one']);
    expect(state().combinatorInputs).toEqual([]);
    await state().runCombinator(['a/one', 'b/two']);
    expect(state().combinatorResult).toMatchObject({ title: 'T', contributions: [{ repoId: 'a/one', role: 'x' }], novelty: 3 });
    autoReply = () => 'sorry';
    await state().runCombinator(['a/one', 'b/two']);
    expect(state()).toMatchObject({ combinatorResult: null, error: 'No JSON object found in combinator response', running: null });
  });

  it('a failed delete says so and keeps the entry; a good one reloads the library', async () => {
    await openReport('a/one');
    await openReport('b/two');
    current.t!.db.exec('CREATE TRIGGER keep BEFORE DELETE ON scanlark_scans BEGIN SELECT RAISE(ABORT, \'disk is read-only\'); END');
    expect(await state().removeFromLibrary('a/one')).toBe(false);
    expect(state().library.map((e) => e.repo_id).sort()).toEqual(['a/one', 'b/two']);
    expect(useToasts.getState().visible.at(-1)).toMatchObject({ kind: 'error', title: 'Scan not deleted' });
    expect(useToasts.getState().visible.at(-1)?.body).toContain('disk is read-only');
    current.t!.db.exec('DROP TRIGGER keep');
    expect(await state().removeFromLibrary('a/one')).toBe(true);
    expect(state().library.map((e) => e.repo_id)).toEqual(['b/two']);
  });
});
