import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { openTestDb } from '../../../lib/db/testDb';

const current: { t: ReturnType<typeof openTestDb> | null } = { t: null };
vi.mock('../../../lib/transport', () => ({
  invoke: (cmd: string, args: Record<string, unknown>) => current.t!.invoke(cmd, args),
  listen: async () => () => {},
}));

const m = await import('./model');
const { CallQueue } = await import('./queue');
const learn = await import('./store');
const { archivesBusy } = await import('../../../lib/busy');

const rows = (sql: string) => current.t!.db.prepare(sql).all() as Record<string, any>[];
const state = () => learn.useLearn.getState();

// The stand-in model answers by the kind of prompt it gets.
const answers = { map: '', grade: '{"correct":true,"partial":false,"missed_concepts":[]}', lesson: '{}', figure: '' };
const prompts: string[] = [];
const stand: { analyze(p: string): Promise<string>; links(p: string): Promise<string> } = {
  analyze: async (p) => {
    prompts.push(p);
    if (p.startsWith('You are a curriculum architect')) return answers.map;
    if (p.includes('fair and generous grader')) return answers.grade;
    if (p.includes('silhouette')) return answers.figure;
    return answers.lesson;
  },
  links: async () => '[]',
};
const instant = () => new CallQueue(0, () => 0, async () => {});

const map = (nodes: unknown[]) => `\`\`\`json\n${JSON.stringify({ summary: 'S.', nodes })}\n\`\`\``;

beforeEach(() => {
  current.t = openTestDb();
  prompts.length = 0;
  answers.map = map([
    { key: 'a', title: 'Alpha', level: 'basics', prereqs: [] },
    { key: 'b', title: 'Beta', level: 'weird', prereqs: ['a', ' '] },
    { key: 'c', title: 'Gamma', level: 'pro', prereqs: ['nowhere'] },
  ]);
  answers.grade = '{"correct":true,"partial":false,"missed_concepts":[]}';
  answers.figure = '';
  learn.resetLearnForTests();
  learn.setLearnAi(stand, { main: instant(), figure: instant() });
});
afterEach(() => archivesBusy.clear());

describe('mastery', () => {
  it('three correct answers from 0 give 0.15, ≈0.526, ≈0.858; a wrong one at 0.9 gives 0.6', () => {
    const seq = [m.nextMastery(0, true)];
    seq.push(m.nextMastery(seq[0], true));
    seq.push(m.nextMastery(seq[1], true));
    expect(seq[0]).toBeCloseTo(0.15, 6);
    expect(seq[1]).toBeCloseTo(0.526, 3);
    expect(seq[2]).toBeCloseTo(0.858, 3);
    expect(m.meetsMastery({ p_mastery: seq[1], attempts: 2 })).toBe(false);
    expect(m.meetsMastery({ p_mastery: seq[2], attempts: 3 })).toBe(true);
    expect(m.nextMastery(0.9, false)).toBeCloseTo(0.6, 6);
  });

  it('an unmastered prerequisite locks its dependants unless they are in progress', () => {
    const edges = [{ from: 'p', to: 'd1' }, { from: 'p', to: 'd2' }, { from: 'gone', to: 'd3' }];
    const nodes = (pp: number) => [
      { id: 'p', p_mastery: pp, attempts: 4, status: 'mastered' },
      { id: 'd1', p_mastery: 0, attempts: 0, status: 'ready' },
      { id: 'd2', p_mastery: 0.3, attempts: 1, status: 'in_progress' },
      { id: 'd3', p_mastery: 0, attempts: 0, status: 'locked' },
      { id: 'free', p_mastery: 0, attempts: 0, status: 'locked' },
    ];
    expect(m.computeStatuses(nodes(0.9), edges)).toEqual({ p: 'mastered', d1: 'ready', d2: 'in_progress', d3: 'locked', free: 'ready' });
    expect(m.computeStatuses(nodes(0.6), edges)).toEqual({ p: 'ready', d1: 'locked', d2: 'in_progress', d3: 'locked', free: 'ready' });
  });

  it.each([
    [0.9, 60, true],
    [0.9, 10, false],
    [0.75, 400, false],
    [0.9, null, false],
  ])('p %s seen %s days ago needs review: %s', (p, days, want) => {
    const now = 1_000 * 86_400_000;
    expect(m.needsReview({ p_mastery: p, last_seen: days === null ? null : now - days * 86_400_000 }, now)).toBe(want);
  });
});

describe('reading answers', () => {
  it.each([
    ['flow with one step', { kind: 'flow', steps: [{ label: 'a' }] }, false],
    ['flow with two labelled steps', { kind: 'flow', steps: [{ label: 'a' }, { label: '' }, { label: 'b' }] }, true],
    ['compare with one row', { kind: 'compare', rows: [{ aspect: 'x', left: 'l' }, { aspect: 'y' }] }, true],
    ['analogy pair without familiar', { kind: 'analogy', pairs: [{ concept: 'c' }] }, false],
    ['tree of one node', { kind: 'tree', nodes: [{ label: 'root' }] }, false],
    ['unknown kind', { kind: 'venn', steps: [{ label: 'a' }, { label: 'b' }] }, false],
  ])('%s', (_, v, kept) => {
    expect(m.readVisual(v) !== null).toBe(kept);
  });

  it('a chunk index that is not an integer reads as the whole lesson', () => {
    expect(m.readVisual({ kind: 'cycle', chunk: '2', steps: [{ label: 'a' }, { label: 'b' }] })?.chunk).toBe(-1);
    expect(m.readVisual({ kind: 'cycle', chunk: 1, steps: [{ label: 'a' }, { label: 'b' }] })?.chunk).toBe(1);
  });

  it('maps, lessons, figures and grades degrade to empty or nothing', () => {
    expect(m.readMap('no json here')).toEqual({ summary: '', nodes: [] });
    expect(m.readMap(map([{ title: 'Only title', prereqs: ['', 'x'] }, { key: 'k' }])).nodes).toEqual([
      { key: 'Only title', title: 'Only title', objective: '', bloom_level: '', level: 'basics', prereqs: ['x'] },
    ]);
    const lesson = m.readLesson('garbage');
    expect(m.lessonIsEmpty(lesson)).toBe(true);
    expect(m.readLesson('{"concept_chunks":[{"body":"b"}],"suggested_resources":[{"title":"t"}]}')).toMatchObject({
      concept_chunks: [{ tag: 'Concept', body: 'b' }],
      suggested_resources: [{ type: 'search', title: 't', search_query: '' }],
    });
    expect(m.readFigure('{"name":"n","outline":[{"x":2,"y":-1},{"x":"a","y":0}],"anchors":[{"x":0.5,"y":0.5}]}')).toEqual({
      name: 'n', outline: [{ x: 1, y: 0 }], anchors: [{ x: 0.5, y: 0.5 }],
    });
    expect(m.readFigure('{"name":"n","outline":[{"x":0,"y":0}],"anchors":[]}')).toBeNull();
    expect(m.readGrade('{"correct":true,"missed_concepts":[]}')).toBeNull();
    expect(m.readGrade('{"correct":false,"partial":true,"missed_concepts":["x",3]}')).toEqual({ correct: false, partial: true, missed_concepts: ['x'] });
  });

  it('every JSON prompt ends with its shape after the fixed instruction', () => {
    const tail = 'Return ONLY valid JSON matching this exact shape, no prose, no markdown fences:\n';
    for (const p of [m.mapPrompt('t'), m.lessonPrompt({ topic: 't', title: 'n', objective: 'o', level: 'basics', prior: [] }), m.gradePrompt('q', 'e', 'c', 'a'), m.linksPrompt('t', 'n', []), m.figurePrompt('t', 3)]) {
      expect(p).toContain(tail);
      expect(p.split(tail)[1]).not.toContain('\n');
    }
    expect(m.tutorSystem('t', 'n', 'o', '(see lesson)', [])).toContain('- (none recorded yet)');
  });
});

describe('the call queues', () => {
  it('two map calls start 1200 ms apart while a figure call does not wait for them', async () => {
    vi.useFakeTimers();
    try {
      const starts: [string, number][] = [];
      const t0 = Date.now();
      learn.setLearnAi({
        analyze: async (p) => {
          starts.push([p.startsWith('You are a curriculum architect') ? 'map' : 'figure', Date.now() - t0]);
          return '{}';
        },
        links: async () => '[]',
      });
      learn.useLearn.setState({ topics: { t: { id: 't', title: 'T', summary: '', status: 'active', figure: null, createdAt: 0, updatedAt: 0 } } });
      const a = learn.createTopic('One');
      await vi.advanceTimersByTimeAsync(0);
      learn.useLearn.setState({ generatingGraph: false });
      const b = learn.createTopic('Two');
      const f = learn.shapeTopic('t');
      await vi.advanceTimersByTimeAsync(2000);
      await Promise.all([a, b, f]);
      expect(starts.filter(([k]) => k === 'map').map(([, t]) => t)).toEqual([0, 1200]);
      expect(starts.find(([k]) => k === 'figure')?.[1]).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('topics', () => {
  it('a new topic is written with its nodes and edges; an unknown prerequisite leaves its dependant ready', async () => {
    await learn.createTopic('  Chess  ');
    const topic = rows('SELECT * FROM learn_topics')[0];
    expect(topic).toMatchObject({ title: 'Chess', summary: 'S.', status: 'active' });
    const nodes = rows('SELECT title, level, order_idx, status FROM learn_nodes ORDER BY order_idx');
    expect(nodes).toEqual([
      { title: 'Alpha', level: 'basics', order_idx: 0, status: 'ready' },
      { title: 'Beta', level: 'basics', order_idx: 1, status: 'locked' },
      { title: 'Gamma', level: 'pro', order_idx: 2, status: 'ready' },
    ]);
    expect(rows('SELECT COUNT(*) AS n FROM learn_edges')[0].n).toBe(1);
    expect(state().openTopicId).toBe(topic.id);
    expect(state().progress[topic.id]).toEqual({ total: 3, mastered: 0 });
  });

  it('a failure to store leaves no half-made topic and shows its text', async () => {
    current.t!.db.exec("CREATE TRIGGER refuse BEFORE INSERT ON learn_edges BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    await learn.createTopic('Chess');
    expect(rows('SELECT COUNT(*) AS n FROM learn_topics')[0].n).toBe(0);
    expect(rows('SELECT COUNT(*) AS n FROM learn_nodes')[0].n).toBe(0);
    expect(state().createError).toContain('disk full');
    expect(state().generatingGraph).toBe(false);
    expect(state().topics).toEqual({});
  });

  it('deleting a topic removes its lessons, reviews and trophies', async () => {
    await learn.createTopic('Chess');
    const id = state().openTopicId!;
    const alpha = Object.values(state().nodes).find((n) => n.title === 'Alpha')!;
    for (let i = 0; i < 3; i++) await learn.submitAnswer(alpha.id, 'q', 'e', 'c', 'a');
    expect(rows('SELECT COUNT(*) AS n FROM learn_reviews')[0].n).toBe(3);
    await learn.deleteTopic(id);
    for (const t of ['learn_topics', 'learn_nodes', 'learn_edges', 'learn_reviews', 'learn_achievements']) {
      expect(rows(`SELECT COUNT(*) AS n FROM ${t}`)[0].n).toBe(0);
    }
    expect(state().openTopicId).toBeNull();
  });
});

describe('answering', () => {
  it('three correct answers master the node, unlock its dependant and earn its trophy', async () => {
    await learn.createTopic('Chess');
    const alpha = Object.values(state().nodes).find((n) => n.title === 'Alpha')!;
    const beta = Object.values(state().nodes).find((n) => n.title === 'Beta')!;
    const results = [];
    for (let i = 0; i < 3; i++) results.push(await learn.submitAnswer(alpha.id, 'q', 'e', 'c', 'a'));
    expect(results.map((r) => Math.round(r.after * 1000) / 1000)).toEqual([0.15, 0.526, 0.858]);
    expect(rows(`SELECT status, attempts FROM learn_nodes WHERE id = '${alpha.id}'`)[0]).toEqual({ status: 'mastered', attempts: 3 });
    expect(rows(`SELECT status FROM learn_nodes WHERE id = '${beta.id}'`)[0].status).toBe('ready');
    expect(rows('SELECT kind, title FROM learn_achievements')).toEqual([{ kind: 'node', title: 'Alpha' }]);
    expect(state().earnedKeys.has(`node:${alpha.id}`)).toBe(true);
    expect(rows('SELECT correct, kind FROM learn_reviews')).toHaveLength(3);
  });

  it('mastering every node earns the topic trophy and opens the celebration', async () => {
    answers.map = map([{ key: 'only', title: 'Only', level: 'basics' }]);
    await learn.createTopic('Tiny');
    const only = Object.values(state().nodes)[0];
    for (let i = 0; i < 3; i++) await learn.submitAnswer(only.id, 'q', 'e', 'c', 'a');
    expect(rows('SELECT kind FROM learn_achievements ORDER BY kind')).toEqual([{ kind: 'node' }, { kind: 'topic' }]);
    expect(state().celebrateTopicId).toBe(state().openTopicId);
  });

  it('a bad grade or a failed store leaves mastery, statuses and trophies as they were', async () => {
    await learn.createTopic('Chess');
    const alpha = Object.values(state().nodes).find((n) => n.title === 'Alpha')!;
    answers.grade = '{"correct":true,"missed_concepts":[]}';
    await expect(learn.submitAnswer(alpha.id, 'q', 'e', 'c', 'a')).rejects.toThrow(m.INVALID_GRADE);
    answers.grade = '{"correct":false,"partial":true,"missed_concepts":["forks","pins"]}';
    current.t!.db.exec("CREATE TRIGGER refuse BEFORE INSERT ON learn_reviews BEGIN SELECT RAISE(ABORT, 'read-only'); END;");
    await expect(learn.submitAnswer(alpha.id, 'q', 'e', 'c', 'a')).rejects.toThrow(/read-only/);
    expect(state().nodes[alpha.id]).toMatchObject({ p: 0, attempts: 0 });
    expect(rows(`SELECT p_mastery, attempts FROM learn_nodes WHERE id = '${alpha.id}'`)[0]).toEqual({ p_mastery: 0, attempts: 0 });
    expect(state().recentMisses).toEqual([]);
  });
});

describe('the notepad', () => {
  it('reads an unreadable scratchpad as empty and saves one paragraph per line under a cut title', async () => {
    const { readScratchpad, noteOf } = await import('./Notepad');
    expect(readScratchpad('{oops')).toEqual({ notes: {}, open: false, collapsed: false, pos: null });
    expect(readScratchpad({ notes: { t: 'x', u: 7 }, open: true, pos: { x: 'a', y: 1 } })).toEqual({ notes: { t: 'x' }, open: true, collapsed: false, pos: null });
    const note = noteOf('T'.repeat(200), 'one\n\nthree');
    expect(note.title).toHaveLength(120);
    expect(noteOf('', '').title).toBe('Learning — Notes');
    expect(note.blocks.map((b: any) => b.content.map((c: any) => c.text).join(''))).toEqual(['one', '', 'three']);
  });
});

describe('busy work', () => {
  it('a model call keeps Folderra on until it ends, whatever its outcome', async () => {
    let release!: (v: string) => void;
    learn.setLearnAi({ analyze: () => new Promise((r) => (release = r)), links: async () => '[]' });
    const creating = learn.createTopic('Held');
    await vi.waitFor(() => expect(archivesBusy.reason()).toBe(learn.LEARN_AI_BUSY));
    release('not a map');
    await creating;
    // The figure is asked for in the background and holds Folderra in its turn.
    await vi.waitFor(() => expect(state().shapingTopicId).not.toBeNull());
    expect(archivesBusy.reason()).toBe(learn.LEARN_AI_BUSY);
    release('no figure');
    await vi.waitFor(() => expect(archivesBusy.reason()).toBeNull());
    expect(rows('SELECT COUNT(*) AS n FROM learn_nodes')[0].n).toBe(0);
    expect(rows("SELECT title FROM learn_topics")).toEqual([{ title: 'Held' }]);
  });
});

describe('links', () => {
  it('found links with an address join the lesson and are stored; a failed search changes nothing', async () => {
    answers.lesson = JSON.stringify({ concept_chunks: [{ tag: 'T', body: 'b' }], key_terms: ['k'], suggested_resources: [] });
    await learn.createTopic('Chess');
    const alpha = Object.values(state().nodes).find((n) => n.title === 'Alpha')!;
    await learn.openNode(alpha.id);
    learn.setLearnAi({ ...stand, links: async () => 'Found: [{"title":"Docs","url":"https://example.org/d"},{"title":"No address"}] done' }, { main: instant(), figure: instant() });
    await learn.findLinks(alpha.id);
    expect(state().nodes[alpha.id].lesson?.suggested_resources).toEqual([{ type: 'article', title: 'Docs', search_query: 'Docs', url: 'https://example.org/d' }]);
    expect(JSON.parse(rows(`SELECT lesson_json FROM learn_nodes WHERE id = '${alpha.id}'`)[0].lesson_json).suggested_resources).toHaveLength(1);
    learn.setLearnAi({ ...stand, links: async () => { throw new Error(learn.LINKS_NEED_CLAUDE); } }, { main: instant(), figure: instant() });
    await learn.findLinks(alpha.id);
    expect(state().nodes[alpha.id].lesson?.suggested_resources).toHaveLength(1);
    expect(state().findingLinksFor).toBeNull();
  });
});
