import { describe, expect, it } from 'vitest';
import { archiveHint, filePaths, sections, spotlightList, visibleArchiveHits, type Candidates, type SpotlightItem } from './items';

const item = (kind: SpotlightItem['kind'], label: string, hint?: string): SpotlightItem => ({
  kind, id: `${kind}:${label}`, label, hint, run: () => {},
});

function candidates(over: Partial<Candidates> = {}): Candidates {
  return {
    apps: ['Folderra', 'Vorne', 'Canvix'].map((n) => item('app', `Open ${n}`, 'app')),
    projects: Array.from({ length: 8 }, (_, i) => item('project', `Switch to proj${i}`, `/p/${i}`)),
    archive: [],
    activity: Array.from({ length: 10 }, (_, i) => item('activity', `did thing ${i}`, 'Folderra · edited')),
    commands: [
      ...Array.from({ length: 24 }, (_, i) => item('command', `Command number ${i}`, 'View')),
      item('command', 'Git: Commit', 'Dev'),
      item('command', 'Git: Push', 'Dev'),
    ],
    files: Array.from({ length: 9 }, (_, i) => item('file', `file${i}.ts`, `src/file${i}.ts`)),
    ...over,
  };
}

describe('spotlight list', () => {
  it('in command mode lists only commands: the first 20 for ">", matches for ">git"', () => {
    const all = spotlightList(candidates(), '>');
    expect(all).toHaveLength(20);
    expect(all.every((i) => i.kind === 'command')).toBe(true);
    const git = spotlightList(candidates(), '> git');
    expect(git.length).toBeGreaterThan(0);
    expect(git.every((i) => i.kind === 'command')).toBe(true);
    expect(git.map((i) => i.label)).toContain('Git: Commit');
  });

  it('without text shows all apps, then 6 activities, 5 projects, 6 commands and 6 files', () => {
    const kinds = spotlightList(candidates(), '  ').map((i) => i.kind);
    const count = (k: string) => kinds.filter((x) => x === k).length;
    expect([count('app'), count('activity'), count('project'), count('command'), count('file')]).toEqual([3, 6, 5, 6, 6]);
    expect(sections(spotlightList(candidates(), '')).map((s) => s.title)).toEqual(['Applications', 'Recent', 'Projects', 'Commands', 'Files']);
  });

  it('puts archive hits first, even before an exact app name, and caps the fuzzy matches at 14', () => {
    const c = candidates({ archive: [item('archive', 'canvas notes', 'note')] });
    const list = spotlightList(c, 'Open Canvix');
    expect(list[0].kind).toBe('archive');
    expect(list[1].label).toBe('Open Canvix');
    expect(spotlightList(candidates(), 'Command').filter((i) => i.kind !== 'archive').length).toBe(14);
  });

  // Named as the desktop names them: commands that mention an app, the commands that open one.
  function desktop(): Candidates {
    const app = (id: string, name: string): SpotlightItem => ({ ...item('app', `Open ${name}`, 'app'), name, target: `app:${id}` });
    const opener = (id: string, label: string): SpotlightItem => ({ ...item('command', label, 'View'), target: `app:${id}` });
    return candidates({
      apps: [app('archives', 'Folderra'), app('vorne', 'Vorne'), app('canvix', 'Canvix'), app('tavrin', 'Tavrin')],
      commands: [
        item('command', 'Canvix: Present Prototype', 'Canvix'),
        item('command', 'Canvix: Export Frame', 'Canvix'),
        opener('canvix', 'Open Canvix'),
        opener('tavrin', 'Open Tavrin'),
        opener('vorne', 'Open Vorne (code editor)'),
        item('command', 'Open Tavrin Agent', 'Run'),
      ],
      projects: [{ ...item('project', 'Switch to canvix', '/src/canvix'), name: 'canvix' }],
      files: [{ ...item('file', 'canvix', 'bin/canvix'), name: 'canvix' }, item('file', 'canvix.ts', 'src/canvix.ts')],
    });
  }

  it.each([
    ['canvix', ['Open Canvix', 'Switch to canvix', 'canvix']],
    ['CANVIX ', ['Open Canvix', 'Switch to canvix', 'canvix']],
    ['Tavrin', ['Open Tavrin']],
    ['canvix.ts', ['canvix.ts']],
  ])('an exact name comes first, app before project before file: %j', (query, first) => {
    const list = spotlightList(desktop(), query);
    expect(list.slice(0, first.length).map((i) => i.label)).toEqual(first);
  });

  it('lists one row per target: an app and the commands that open it are one row', () => {
    for (const query of ['tavrin', 'open', 'vorne', '']) {
      const labels = spotlightList(desktop(), query).map((i) => i.label);
      expect(labels.filter((l) => l === 'Open Tavrin')).toHaveLength(labels.includes('Open Tavrin') ? 1 : 0);
      expect(labels).not.toContain('Open Vorne (code editor)');
    }
    expect(spotlightList(desktop(), 'tavrin').map((i) => i.label)).toContain('Open Tavrin Agent');
    // Commands only: the command that opens the app is there.
    expect(spotlightList(desktop(), '>tavrin').map((i) => i.label)).toContain('Open Tavrin');
  });

  it('numbers the sections across the list', () => {
    const s = sections([item('app', 'a'), item('app', 'b'), item('file', 'c'), item('app', 'd')]);
    expect(s.map((x) => [x.title, x.start, x.items.length])).toEqual([['Applications', 0, 2], ['Files', 2, 1], ['Applications', 3, 1]]);
  });
});

describe('spotlight sources', () => {
  it('drop chats of apps that are not on the desktop', () => {
    const hits = [
      { entityType: 'chat', chatOrigin: 'vorne', id: 1 },
      { entityType: 'chat', chatOrigin: 'lumis', id: 2 },
      { entityType: 'chat', chatOrigin: null, id: 3 },
      { entityType: 'note', chatOrigin: null, id: 4 },
      { entityType: 'chat', chatOrigin: 'archives', id: 5 },
    ];
    const shown = visibleArchiveHits(hits, ['archives', 'vorne', 'canvix'], (a) => a === 'archives');
    expect(shown.map((h) => h.id)).toEqual([2, 3, 4, 5]);
  });

  it.each([
    [{ snippet: 'a 〔match〕 here', entityType: 'note', noteKind: 'note' }, 'a match here'],
    [{ snippet: '', entityType: 'chat', noteKind: null }, 'chat'],
    [{ snippet: '', entityType: 'asset', noteKind: null }, 'asset'],
    [{ snippet: '', entityType: 'note', noteKind: 'journal' }, 'journal'],
    [{ snippet: '', entityType: 'note', noteKind: null }, 'note'],
  ])('archive hint %#', (hit, hint) => expect(archiveHint(hit)).toBe(hint));

  it('collects files, not directories, relative to the root', () => {
    const tree = {
      name: 'p', path: '/p', is_dir: true,
      children: [
        { name: 'a.ts', path: '/p/a.ts', is_dir: false },
        { name: 'src', path: '/p/src', is_dir: true, children: [{ name: 'b.ts', path: '/p/src/b.ts', is_dir: false }] },
      ],
    };
    expect(filePaths(tree, '/p')).toEqual(['a.ts', 'src/b.ts']);
  });
});
