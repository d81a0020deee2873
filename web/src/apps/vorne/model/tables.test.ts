import { describe, expect, it } from 'vitest';
import { base64Size, formatSize, languageOf, mediaOf } from './descriptors';
import {
  cardAge, importCandidates, importSpecifierAt, payloadObject, projectFolderName, projectImage, readErrorText, resolveAgentPath, sameNameFolders, shortPath,
  textField,
} from './paths';
import { rankFiles, boostOf, type HistoryEntry } from './quickOpen';

describe('file tables', () => {
  it.each([
    ['a.ts', 'typescript'], ['A.TSX', 'typescript'], ['x.mjs', 'javascript'], ['Dockerfile.dev', 'dockerfile'],
    ['dockerfile', 'dockerfile'], ['app.dockerfile', 'dockerfile'], ['main.rs', 'rust'], ['x.h', 'c'], ['x.cc', 'cpp'],
    ['c.toml', 'ini'], ['logo.svg', 'xml'], ['run.zsh', 'shell'], ['README', 'plaintext'], ['x.unknown', 'plaintext'],
    ['.gitignore', 'plaintext'], ['notes.MDX', 'markdown'], ['view.vue', 'html'],
  ])('%s is %s', (name, lang) => expect(languageOf(`/p/${name}`)).toBe(lang));

  it.each([
    ['a.PNG', 'image', 'image/png'], ['a.jpeg', 'image', 'image/jpeg'], ['a.ico', 'image', 'image/x-icon'],
    ['a.m4v', 'video', 'video/mp4'], ['a.mov', 'video', 'video/quicktime'], ['a.opus', 'audio', 'audio/ogg'],
    ['a.m4a', 'audio', 'audio/mp4'], ['a.pdf', 'pdf', 'application/pdf'],
  ])('%s is %s media (%s)', (name, kind, mime) => expect(mediaOf(`/p/${name}`)).toEqual({ kind, mime }));

  it.each(['.png', 'png', 'a.ts', 'a.png.txt'])('%s is no media', (name) => expect(mediaOf(`/p/${name}`)).toBeNull());

  it.each([
    [0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'], [1024 * 1024, '1.0 MB'], [200 * 1024 * 1024, '200.0 MB'],
  ])('%i bytes read %s', (n, text) => expect(formatSize(n)).toBe(text));

  it('takes the size from the Base64 length and its padding', () => {
    expect([base64Size('YQ=='), base64Size('YWI='), base64Size('YWJj')]).toEqual([1, 2, 3]);
  });
});

describe('project cards and names', () => {
  const now = Date.UTC(2026, 0, 31, 12);
  it.each([
    [20_000, 'just now'], [40_000, '1m ago'], [59 * 60_000, '59m ago'], [60 * 60_000, '1h ago'], [23.9 * 3_600_000, '23h ago'],
    [24 * 3_600_000, '1d ago'], [29 * 86_400_000, '29d ago'], [30 * 86_400_000, 'DATE'],
  ])('%i ms ago reads %s', (ago, text) => expect(cardAge(now - ago, now, () => 'DATE')).toBe(text));

  it.each([
    ['/a/b', '/a/b'], ['/a/b/c', '/a/b/c'], ['/home/me/code/app', '…/code/app'],
  ])('%s shows as %s', (p, s) => expect(shortPath(p)).toBe(s));

  it('turns separators of a new folder name into dashes', () => {
    expect(projectFolderName('  my/app\\x  ')).toBe('my-app-x');
  });
});

describe('agent payloads', () => {
  it.each<[unknown, string]>([
    [[], 'payload must be a JSON object'],
    [{}, 'path must be a non-empty string of at most 32768 characters'],
    [{ path: '' }, 'path must be a non-empty string of at most 32768 characters'],
    [{ path: 3 }, 'path must be a non-empty string of at most 32768 characters'],
    [{ path: 'x'.repeat(32_769) }, 'path must be a non-empty string of at most 32768 characters'],
  ])('%j is refused with "%s"', (payload, message) => {
    expect(() => textField(payloadObject(payload), 'path', 32_768)).toThrow(message);
  });

  it('says "a string" where empty text is allowed', () => {
    expect(textField({ note: '' }, 'note', 10, true)).toBe('');
    expect(() => textField({ note: 1 }, 'note', 10, true)).toThrow('note must be a string of at most 10 characters');
  });

  it.each([
    ['src//a.ts', '/p', '/p/src/a.ts'], ['/abs/x', '/p', '/abs/x'], ['C:\\x', '/p', 'C:\\x'], ['\\\\srv\\x', '/p', '\\\\srv\\x'],
    ['rel.ts', null, 'rel.ts'], ['a///b', '/p/', '/p/a/b'],
  ])('%s under %s opens %s', (path, root, want) => expect(resolveAgentPath(path, root)).toBe(want));
});

describe('import specifiers', () => {
  it('finds the local specifier under the cursor', () => {
    const line = `import { x } from './util/x'; const y = require("../y");`;
    expect(importSpecifierAt(line, line.indexOf('util'))).toBe('./util/x');
    expect(importSpecifierAt(line, line.indexOf('../y') + 2)).toBe('../y');
    expect(importSpecifierAt(line, 3)).toBeNull();
    expect(importSpecifierAt(`import x from 'react'`, 16)).toBeNull();
  });

  it('lists the candidate files in order', () => {
    expect(importCandidates('../lib/./x', '/p/src/app/main.ts', '/p').slice(0, 3)).toEqual(['/p/src/lib/x', '/p/src/lib/x.ts', '/p/src/lib/x.tsx']);
    expect(importCandidates('@/ui/button', '/p/src/a.ts', '/p').at(-1)).toBe('/p/src/ui/button/index.js');
  });
});

describe('what a tab and a failed read say', () => {
  it('tells tabs of the same name apart by the fewest folders that differ, and leaves unique names alone', () => {
    const folders = sameNameFolders(['/p/api/app.py', '/p/web/app.py', '/p/a/x/index.ts', '/p/b/x/index.ts', '/p/main.ts', '/p/api/app.py']);
    expect(Object.fromEntries(folders)).toEqual({
      '/p/api/app.py': 'api', '/p/web/app.py': 'web', '/p/a/x/index.ts': 'a/x', '/p/b/x/index.ts': 'b/x',
    });
  });

  it('names a link loop, a broken link and a missing file by the path below the project', () => {
    for (const [error, text] of [
      ['link loop: /p/src/self.ts', 'src/self.ts is a link that points back to itself.'],
      ['broken link: /p/lib', 'lib is a link to something that does not exist.'],
      ['file not found: /elsewhere/x.ts', '/elsewhere/x.ts was not found.'],
      ['name not UTF-8: /p/caf\ufffd.txt', 'caf\ufffd.txt cannot be opened here: its name is not valid UTF-8 (rename it in a terminal).'],
      ['Permission denied', 'Permission denied'],
    ]) {
      expect(readErrorText(error, '/p')).toBe(text);
    }
  });
});

describe('images of a Markdown file', () => {
  it('resolve to files of the project, and nothing outside it', () => {
    const md = '/p/docs/README.md';
    for (const [src, want] of [
      ['media/logo.svg', { path: '/p/docs/media/logo.svg', type: 'image/svg+xml' }],
      ['./a%20b.PNG?raw=1', { path: '/p/docs/a b.PNG', type: 'image/png' }],
      ['../assets/x.jpg', { path: '/p/assets/x.jpg', type: 'image/jpeg' }],
      ['/media/root.gif', { path: '/p/media/root.gif', type: 'image/gif' }],
      ['../../etc/x.png', null],
      ['https://example.com/x.png', null],
      ['data:image/png;base64,AAAA', null],
      ['//cdn.example.com/x.png', null],
      ['notes.txt', null],
    ] as const) {
      expect(projectImage(src, md, '/p'), src).toEqual(want);
    }
    expect(projectImage('media/logo.svg', md, null)).toBeNull();
  });
});

describe('quick open ranking', () => {
  it('puts the exact or near-exact path first, above every open or recent file', () => {
    const lib = ['src/index.ts', 'src/_lib/getRoundingMethod/index.ts', 'src/_lib/getRoundingMethod/test.ts',
      'src/_lib/test/index.ts', 'src/roundToNearestHours/test.ts', 'src/getRoundingMethod.ts'].map((f) => `/p/${f}`);
    const open = new Set(['/p/src/_lib/getRoundingMethod/index.ts', '/p/src/_lib/test/index.ts']);
    const history = new Map(lib.map((f) => [f, { count: 9, last: 10_000_000 - 1000 }] as const));
    const cases: [string, string][] = [
      ['getRoundingMethod/test', 'src/_lib/getRoundingMethod/test.ts'],
      ['getRoundingMethod/test.ts', 'src/_lib/getRoundingMethod/test.ts'],
      ['src/_lib/getRoundingMethod/test.ts', 'src/_lib/getRoundingMethod/test.ts'],
      ['_lib/getroundingmethod/TEST', 'src/_lib/getRoundingMethod/test.ts'],
      ['getRoundingMethod', 'src/getRoundingMethod.ts'],
      ['roundToNearestHours/test', 'src/roundToNearestHours/test.ts'],
    ];
    for (const [query, first] of cases) {
      expect(rankFiles(lib, '/p', query, open, history, 10_000_000)[0].rel, query).toBe(first);
    }
  });

  const root = '/p';
  const files = ['/p/src/a.ts', '/p/src/b.ts', '/p/src/button.tsx', '/p/lib/bbb.ts', '/p/README.md'];
  const now = 10_000_000;

  it('with no query lists only used files, recent and frequent first', () => {
    const history = new Map<string, HistoryEntry>([
      ['/p/src/a.ts', { count: 1, last: now - 20 * 60_000 }],
      ['/p/lib/bbb.ts', { count: 1, last: now - 30_000 }],
    ]);
    const rows = rankFiles(files, root, '  ', new Set(['/p/README.md']), history, now).map((r) => r.rel);
    expect(rows).toEqual(['lib/bbb.ts', 'README.md', 'src/a.ts']);
  });

  it('adds the boosts of open files and of the history', () => {
    const h = new Map([['/x', { count: 10, last: now - 5 * 60_000 }]]);
    expect(boostOf('/x', new Set(['/x']), h, now)).toBeCloseTo(0.3 + 0.3 + 0.15);
    expect(boostOf('/y', new Set(), h, now)).toBe(0);
  });

  it('ranks fuzzy matches and lifts the open one, but never above a file the query names', () => {
    expect(rankFiles(files, root, 'b.ts', new Set(), new Map(), now)[0].rel).toBe('src/b.ts');
    expect(rankFiles(files, root, 'b.ts', new Set(['/p/lib/bbb.ts']), new Map(), now)[0].rel).toBe('src/b.ts');
    for (const lifted of ['/p/lib/bbb.ts', '/p/src/b.ts']) {
      expect(rankFiles(files, root, 'bts', new Set([lifted]), new Map(), now)[0].path).toBe(lifted);
    }
    expect(rankFiles(files, root, 'qqqq', new Set(), new Map(), now)).toEqual([]);
  });

  it('puts the file a query names first: its name, its path tail, its folders in order', () => {
    const flask = [
      'src/flask/debughelpers.py', 'src/flask/helpers.py', 'tests/test_helpers.py', 'src/flask/sansio/app.py',
      'src/flask/app.py', 'examples/tutorial/flaskr/__init__.py', 'src/flask/apps.py', 'tests/test_apps/flask_app.py',
      'src/flask/sansio/blueprints.py', 'src/flask/blueprints.py',
    ].map((f) => `/p/${f}`);
    // A recently opened neighbour does not move the named file down.
    const history = new Map([['/p/src/flask/debughelpers.py', { count: 5, last: now - 1000 }]]);
    const cases: [string, string[]][] = [
      ['helpers.py', ['src/flask/helpers.py']],
      ['HELPERS.PY', ['src/flask/helpers.py']],
      ['flask/app.py', ['src/flask/app.py', 'src/flask/sansio/app.py']],
      ['sansio/app.py', ['src/flask/sansio/app.py']],
      ['app.py', ['src/flask/app.py', 'src/flask/sansio/app.py']],
      ['flask/blueprints.py', ['src/flask/blueprints.py', 'src/flask/sansio/blueprints.py']],
      ['flask/debughelpers', ['src/flask/debughelpers.py']],
      ['flask/sansio/app', ['src/flask/sansio/app.py']],
    ];
    for (const [query, first] of cases) {
      const rows = rankFiles(flask, root, query, new Set(), history, now).map((r) => r.rel);
      expect(rows.slice(0, first.length), query).toEqual(first);
    }
  });
});
