import { describe, expect, it } from 'vitest';
import { cleanReply, groupTogether, keyBadge, linkCandidates, nextCalloutColor, calloutEmoji, noteTextForAi, summaryBullets } from './ai';
import { backlinksOf, linkedNoteIds, parseAppLink } from './links';
import { extractConcepts, pictogramOf } from './concepts';
import type { NoteRecord } from './notes';

const note = (id: string, title: string, plaintext = '', blocks: unknown[] = []): NoteRecord => ({
  id, title, plaintext, blocks: blocks as NoteRecord['blocks'], parentId: null, kind: 'note', location: '', collectionId: null,
  tags: [], favorite: false, createdAt: 1, updatedAt: 1,
});
const linkTo = (id: string, extra = '') => ({
  type: 'paragraph',
  content: [{ type: 'link', href: `vorne://note/${id}${extra}`, content: [{ type: 'text', text: 'x' }] }],
  children: [],
});

describe('note links', () => {
  it.each([
    ['vorne://note/ABC', { kind: 'note', id: 'ABC' }],
    ['vorne://note/ABC?x=1#top', { kind: 'note', id: 'ABC' }],
    ['vorne://asset/%2Ftmp%2Fa.png', { kind: 'asset', id: '%2Ftmp%2Fa.png' }],
    ['vorne://note/', null],
    ['vorne://note/?x', null],
    ['vorne://board/ABC', null],
    ['https://example.org', null],
  ])('%s', (href, want) => {
    expect(parseAppLink(href)).toEqual(want);
  });

  it('finds links in children, lists linked references and unlinked mentions, never the note itself', () => {
    const target = note('T', 'Tent');
    const nested = note('A', 'a', '', [{ type: 'paragraph', content: [], children: [linkTo('T', '#h')] }]);
    const self = { ...target, blocks: [linkTo('T')] as NoteRecord['blocks'], plaintext: 'tent' };
    const mention = note('M', 'm', 'the blue TENT is packed');
    expect(linkedNoteIds(nested.blocks)).toEqual(new Set(['T']));
    const got = backlinksOf(self, [self, nested, mention, note('N', 'n', 'nothing')]);
    expect(got.linked.map((n) => n.id)).toEqual(['A']);
    expect(got.mentions.map((n) => n.id)).toEqual(['M']);
    // A title of two characters gives no mentions.
    expect(backlinksOf(note('T', 'Te'), [mention, note('Q', 'q', 'te te')]).mentions).toEqual([]);
  });

  it('offers at most twelve other notes with a title or text, matched on the title', () => {
    const notes = [note('SELF', 'camp self'), note('E', '', ''), ...Array.from({ length: 14 }, (_, i) => note(`N${i}`, `Camp ${i}`))];
    const got = linkCandidates(notes, 'SELF', '[CAMP ');
    expect(got.length).toBe(12);
    expect(got.some((n) => n.id === 'SELF' || n.id === 'E')).toBe(false);
  });
});

describe('AI replies', () => {
  it.each([
    ['  "Hello there."  ', 'Hello there.'],
    ['```markdown\nInside\ntext\n```', 'Inside\ntext'],
    ['```\n"quoted"\n```', 'quoted'],
    ['Before ```x``` after', 'Before ```x``` after'],
  ])('cleans %j', (reply, want) => {
    expect(cleanReply(reply)).toBe(want);
  });

  it('keeps six of eight summary bullets and drops blank lines and markers', () => {
    const reply = ['- one', '* two', '• three', '', '-four', 'five', '- six', '- seven', '- eight'].join('\n');
    expect(summaryBullets(reply)).toEqual(['one', 'two', 'three', 'four', 'five', 'six']);
    expect(summaryBullets('\n  \n')).toEqual([]);
  });

  it('takes each top-level block text, links giving nothing', () => {
    const blocks = [
      { type: 'paragraph', content: [{ type: 'text', text: 'a' }, { type: 'link', href: 'x', content: [{ type: 'text', text: 'L' }] }, { type: 'text', text: 'b' }], children: [{ type: 'paragraph', content: [{ type: 'text', text: 'child' }] }] },
      { type: 'image', props: {} },
      { type: 'paragraph', content: [{ type: 'text', text: 'c' }] },
    ];
    expect(noteTextForAi(blocks)).toBe('ab\n\nc');
  });
});

describe('slash menu', () => {
  it('shows each group once: the callout joins the default basic blocks, AI stays after them', () => {
    const items = [
      { title: 'Callout', group: 'Basic blocks' }, { title: 'Continue writing', group: 'AI' }, { title: 'Summarize note', group: 'AI' },
      { title: 'Heading 1', group: 'Headings' }, { title: 'Quote', group: 'Basic blocks' }, { title: 'Code Block', group: 'Basic blocks' },
      { title: 'Table', group: 'Advanced' }, { title: 'Image', group: 'Media' }, { title: 'Code', group: 'Advanced' },
    ];
    const grouped = groupTogether(items);
    expect(grouped.map((i) => i.title)).toEqual(['Callout', 'Quote', 'Code Block', 'Continue writing', 'Summarize note', 'Heading 1', 'Table', 'Code', 'Image']);
    const headings = grouped.map((i) => i.group).filter((g, i, all) => g !== all[i - 1]);
    expect(headings).toEqual([...new Set(headings)]);
  });
});

describe('shortcut badges', () => {
  it.each([
    ['Ctrl-Alt-c', 'Ctrl+Alt+C'],
    ['Ctrl-Shift-7', 'Ctrl+Shift+7'],
    ['Ctrl-Alt--', 'Ctrl+Alt+-'],
    [undefined, undefined],
  ])('%s reads %s', (badge, shown) => {
    expect(keyBadge(badge)).toBe(shown);
  });
});

describe('callouts', () => {
  it('cycles through the five colours back to the first, unknown colours starting over', () => {
    let c = 'green';
    const seen = [calloutEmoji(c)];
    for (let i = 0; i < 5; i++) seen.push(calloutEmoji((c = nextCalloutColor(c))));
    expect(seen).toEqual(['💡', 'ℹ️', '⚠️', '🔥', '📌', '💡']);
    expect([calloutEmoji('pink'), nextCalloutColor('pink')]).toEqual(['💡', 'green']);
  });
});

describe('visualizer concepts', () => {
  it('weighs repeated and named terms, drops stop words and short text', () => {
    expect(extractConcepts('a tent ').concepts.length).toBe(0);
    const g = extractConcepts('We hiked with Anna Berg today. The forest trail was steep. Later Anna Berg loved the forest.\nCoffee at the end.');
    const terms = g.concepts.map((c) => c.term);
    expect(terms[0]).toBe('anna berg');
    expect(terms).toContain('forest');
    expect(terms).not.toContain('today');
    expect(terms).not.toContain('the');
    expect(g.concepts.find((c) => c.term === 'coffee')?.recent).toBe(true);
    expect(g.links.find((l) => l.a === 'anna berg' && l.b === 'forest')?.strength).toBe(1);
    expect(pictogramOf('pine forests')).toBe(pictogramOf('tree'));
  });
});
