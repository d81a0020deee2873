import { describe, expect, it } from 'vitest';
import { askPromptFor, buildGraph, statusLine, visibleGraph, type GraphInput } from './graph';
import { fnv1a, Simulation, startPosition } from './sim';

const link = (id: string) => ({ type: 'paragraph', content: [{ type: 'link', href: `vorne://note/${id}`, content: [{ type: 'text', text: 'x' }] }], children: [] });
const note = (id: string, title: string, plaintext = '', extra: Partial<GraphInput['notes'][number]> = {}) => ({
  id, title, kind: 'note' as const, blocks: [] as unknown[], plaintext, parentId: null, collectionId: null, tags: [] as string[], updatedAt: 1, ...extra,
});
const input = (p: Partial<GraphInput>): GraphInput => ({ notes: [], chats: [], assets: [], boards: [], members: {}, collections: [], vectors: [], ...p });
const kinds = (g: ReturnType<typeof buildGraph>) => g.edges.map((e) => `${e.a}|${e.b}|${e.kind}`).sort();

describe('graph build', () => {
  it('a pair both linked and mentioned gets one wikilink edge; links to missing notes and short titles make nothing', () => {
    const g = buildGraph(input({
      notes: [
        note('a', 'Alpha', 'see beta here', { blocks: [link('b'), link('gone'), link('a')] }),
        note('b', 'Beta', 'mentions alpha'),
        note('c', 'Go', 'alpha'),
        note('d', 'Delta', 'go go'),
      ],
    }));
    expect(kinds(g)).toEqual(['note:a|note:b|wikilink', 'note:a|note:c|mention']);
    expect(g.nodes.find((n) => n.id === 'note:a')!.degree).toBe(2);
  });

  it('makes nodes and edges for chats, assets, boards, collections and tags', () => {
    const g = buildGraph(input({
      notes: [note('p', 'Parent'), note('k', '', '', { parentId: 'p', collectionId: 'col', tags: ['trip'] })],
      chats: [{ id: 'ch', title: null, updated_at: 5 }],
      assets: [{ id: 'as', title: 'Pic', createdAt: 3, tags: ['trip'] }],
      boards: [{ id: 'bo', title: '', updatedAt: 4 }],
      members: { bo: ['as', 'missing'] },
      collections: [{ id: 'col', name: 'Inbox' }],
    }));
    expect(g.nodes.map((n) => `${n.id}:${n.type}:${n.label}`)).toEqual([
      'note:p:note:Parent', 'note:k:note:Untitled', 'chat:ch:chat:Untitled chat', 'asset:as:asset:Pic', 'board:bo:board:Untitled board',
      'collection:col:collection:Inbox', 'tag:trip:tag:#trip',
    ]);
    expect(kinds(g)).toEqual([
      'asset:as|board:bo|board', 'asset:as|tag:trip|tag', 'collection:col|note:k|collection', 'note:k|note:p|parent', 'note:k|tag:trip|tag',
    ]);
  });

  it.each([[1500, true], [1501, false]])('%i notes: mention edges %s', (n, any) => {
    const notes = Array.from({ length: n }, (_, i) => note(`n${i}`, i === 0 ? 'Lisbon' : `t${i}`, i === 1 ? 'off to lisbon' : ''));
    expect(buildGraph(input({ notes })).edges.some((e) => e.kind === 'mention')).toBe(any);
  });

  it('semantic edges join the three best partners at or above 0.55, weighted by score', () => {
    const v = (...xs: number[]) => Float32Array.from(xs);
    const g = buildGraph(input({
      notes: ['a', 'b', 'c', 'd', 'e', 'f', 'g'].map((id) => note(id, '')),
      vectors: [
        { kind: 'note', id: 'a', vector: v(1, 0) },
        { kind: 'note', id: 'b', vector: v(0.9, 0.436) },
        { kind: 'note', id: 'c', vector: v(0.8, 0.6) },
        { kind: 'note', id: 'd', vector: v(0.7, 0.714) },
        { kind: 'note', id: 'e', vector: v(0.6, 0.8) },
        { kind: 'note', id: 'f', vector: v(0, 1) },
        { kind: 'note', id: 'zz', vector: v(1, 0) },
        { kind: 'note', id: 'g', vector: v(NaN, NaN) },
      ],
    }));
    const semantic = g.edges.filter((e) => e.kind === 'semantic');
    const ofA = semantic.filter((e) => e.a === 'note:a' || e.b === 'note:a').map((e) => (e.a === 'note:a' ? e.b : e.a)).sort();
    expect(ofA).toEqual(['note:b', 'note:c', 'note:d']);
    expect(semantic.find((e) => e.a === 'note:a' && e.b === 'note:b')!.weight).toBeCloseTo(0.9, 5);
    expect(semantic.every((e) => e.weight >= 0.55 && ![e.a, e.b].some((id) => id === 'note:zz' || id === 'note:g'))).toBe(true);
  });

  it('hiding tags drops them with their edges, and the status line follows', () => {
    const g = buildGraph(input({ notes: [note('a', 'Alpha', '', { tags: ['x', 'y'] }), note('b', 'Bee', 'alpha')] }));
    expect(statusLine(g, g, false)).toBe('4 nodes · 3 links · 1 auto-linked');
    const shown = visibleGraph(g, new Set(['tag']));
    expect(statusLine(shown, g, true)).toBe('2 nodes · 1 links · 1 auto-linked · indexing…');
  });

  it('asks about a node with its connections', () => {
    const n = (label: string, type: string) => ({ id: label, type, refId: label, label, updatedAt: 0, degree: 0 }) as never;
    expect(askPromptFor(n('Trip', 'journal'), [n('Lisbon', 'note'), n('#travel', 'tag')])).toBe(
      'From my Brain graph: tell me about "Trip" (journal) in my archive. It\'s connected to: "Lisbon" (note), "#travel" (tag). Summarize what I have on it and suggest connections or gaps I might be missing.',
    );
    expect(askPromptFor(n('X', 'chat'), [])).toBe('From my Brain graph: tell me about "X" (chat) in my archive. Summarize what I have on it and suggest connections or gaps I might be missing.');
  });
});

describe('layout', () => {
  it('FNV-1a matches its published values and places a node on its shell', () => {
    expect(fnv1a('')).toBe(2166136261);
    expect(fnv1a('a')).toBe(0xe40c292c);
    expect(fnv1a('foobar')).toBe(0xbf9cf968);
    const [x, y, z] = startPosition('note:abc');
    const h = fnv1a('note:abc');
    expect(Math.hypot(x, y, z)).toBeCloseTo(90 + ((h >>> 10) % 260), 6);
    expect(startPosition('note:abc')).toEqual([x, y, z]);
  });

  it('kept nodes keep their place when the graph is rebuilt; the heat cools and stepping stops', () => {
    const sim = new Simulation();
    const node = (id: string) => ({ id, type: 'note' as const, refId: id, label: id, updatedAt: 0, degree: 1 });
    sim.setGraph({ nodes: [node('a'), node('b')], edges: [{ a: 'a', b: 'b', kind: 'wikilink', weight: 1 }] });
    for (let i = 0; i < 50; i++) sim.tick();
    const a = { ...sim.get('a')! };
    sim.setGraph({ nodes: [node('a'), node('c')], edges: [] });
    expect(sim.get('a')!.x).toBe(a.x);
    expect(sim.heat).toBeGreaterThanOrEqual(0.6);
    for (let i = 0; i < 400; i++) sim.tick();
    expect(sim.heat).toBeLessThanOrEqual(0.02);
    const still = { ...sim.get('c')! };
    sim.tick();
    expect(sim.get('c')).toMatchObject({ x: still.x, y: still.y, z: still.z });
  });

  it('two nodes on one point are pushed apart', () => {
    const sim = new Simulation();
    const node = (id: string) => ({ id, type: 'tag' as const, refId: id, label: id, updatedAt: 0, degree: 0 });
    sim.setGraph({ nodes: [node('p'), node('q')], edges: [] });
    Object.assign(sim.get('q')!, { x: sim.get('p')!.x, y: sim.get('p')!.y, z: sim.get('p')!.z });
    sim.step(0.6);
    const p = sim.get('p')!;
    const q = sim.get('q')!;
    expect(Math.hypot(p.x - q.x, p.y - q.y, p.z - q.z)).toBeGreaterThan(1);
    expect(Number.isFinite(p.x + q.x)).toBe(true);
  });
});
