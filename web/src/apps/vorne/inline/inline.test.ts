import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  AnswerCache, EditRing, cacheKey, createCompleter, diagnosticsText, prefixOf, recentEditsText, suffixOf, type CompleterDeps,
} from './autocomplete';
import { doItPrompt, eventField, extraContextText, originalBlock, selectionContext } from './context';
import { phaseOf, placeholderOf, useInlineEdit } from './store';

const numbered = (n: number) => Array.from({ length: n }, (_, i) => `line ${i + 1}`);

describe('inline edit context', () => {
  it('takes 80 whole lines around the selection, clipped at the file ends', () => {
    const text = numbered(400).join('\n');
    const at = (line: number, col = 0) => text.indexOf(`line ${line}\n`) + col;
    const mid = selectionContext('/p/a.ts', 'typescript', text, at(200, 2), at(210, 4));
    expect(mid.selectionText).toBe(text.slice(at(200, 2), at(210, 4)));
    expect(mid.contextBefore.startsWith('line 120\n')).toBe(true);
    expect(mid.contextBefore.endsWith('li')).toBe(true);
    expect(mid.contextAfter.startsWith(' 210\n')).toBe(true);
    expect(mid.contextAfter.endsWith('\nline 290')).toBe(true);
    const edges = selectionContext('/p/a.ts', 'typescript', text, at(3), at(395) + 3);
    expect(edges.contextBefore).toBe('line 1\nline 2\n');
    expect(edges.contextAfter).toBe(text.slice(at(395) + 3));
  });

  it('shows the first 10 original lines and counts the rest', () => {
    expect(originalBlock('a\nb')).toEqual(['a', 'b']);
    expect(originalBlock(numbered(10).join('\n'))).toHaveLength(10);
    expect(originalBlock(numbered(11).join('\n')).at(-1)).toBe('… 1 more line');
    const twelve = originalBlock(numbered(12).join('\n'));
    expect(twelve).toEqual([...numbered(10), '… 2 more lines']);
  });

  it('builds the "Do it" prompt from the question and at most 2,000 characters of the answer', () => {
    const p = doItPrompt('why?', 'x'.repeat(2500));
    expect(p).toBe(`why?\n\nYou previously answered:\n${'x'.repeat(2000)}\n\nNow apply exactly that as a code change to the selection.`);
  });

  it('keeps two found pieces of other files as commented blocks', () => {
    const r = (label: string, detail: string) => ({ label, detail, content: `body of ${label}` });
    const found = [r('a.ts:1-4', '/p/a.ts'), r('b.ts:2-9', '/p/b.ts'), r('c.ts:1-2', '/p/c.ts'), r('d.ts:1-2', '/p/d.ts')];
    expect(extraContextText(found, '/p/a.ts')).toBe('// b.ts:2-9\nbody of b.ts:2-9\n\n// c.ts:1-2\nbody of c.ts:1-2');
    expect(extraContextText([found[0]], '/p/a.ts')).toBeUndefined();
    expect(extraContextText([], '/p/a.ts')).toBeUndefined();
  });

  it('drops event fields that are not text or exceed their limit', () => {
    const cases: [unknown, number, string | null][] = [
      [{ streamId: 's', text: 'abc' }, 3, 'abc'],
      [{ streamId: 's', text: 'abcd' }, 3, null],
      [{ streamId: 's', text: 5 }, 3, null],
      [{ streamId: 's' }, 3, null],
      [null, 3, null],
      ['text', 3, null],
    ];
    for (const [payload, max, want] of cases) expect(eventField(payload, 'text', max)).toBe(want);
  });
});

describe('inline edit store', () => {
  beforeEach(() => useInlineEdit.getState().reset());

  it('walks the card through its phases and placeholders', () => {
    const s = () => useInlineEdit.getState();
    const seen = () => [phaseOf(s()), placeholderOf(phaseOf(s()))];
    s().show(selectionContext('/p/a.ts', 'typescript', 'return 1;', 0, 9));
    expect(seen()).toEqual(['input', 'Edit selection… (↵ edit · Alt+Enter ask)']);
    s().startStream('s1', 'edit');
    s().appendDelta('ret');
    s().appendDelta('urn 2;');
    expect([phaseOf(s()), s().streamedReplacement]).toEqual(['streaming', 'return 2;']);
    s().setFinal('return 2;');
    s().finishStream();
    expect(seen()).toEqual(['review', 'Refine further… (Ctrl+Enter accept · esc reject)']);
    expect(s().streamId).toBeNull();
    s().startStream('s2', 'ask');
    s().finishStream();
    expect(seen()).toEqual(['answer', 'Ask again… (Alt+Enter)']);
    // A failed edit without a region goes back to the input, with its text.
    s().startStream('s3', 'edit');
    s().setError('boom');
    expect([phaseOf(s()), s().error, s().streaming]).toEqual(['input', 'boom', false]);
    s().reset();
    expect(s().visible).toBe(false);
  });
});

describe('autocomplete windows and texts', () => {
  const lines = numbered(400);

  it('cuts the prefix and suffix windows of a 400-line file', () => {
    // The prefix starts 200 lines up and keeps its last 2,400 characters.
    const prefix = prefixOf(lines, 300, 4);
    const full = [...lines.slice(99, 299), 'lin'].join('\n');
    expect(prefix).toBe(full.slice(-2400));
    expect(prefixOf(lines, 3, 3)).toBe('line 1\nline 2\nli');
    expect(suffixOf(lines, 300, 4)).toBe([lines[299].slice(3), ...lines.slice(300, 400)].join('\n').slice(0, 1200));
    expect(suffixOf(lines, 399, 1)).toBe('line 399\nline 400');
    expect(cacheKey('/a.ts', 'pre', 'x'.repeat(300))).toBe(`/a.ts|pre|${'x'.repeat(200)}`);
  });

  it('lists the five nearest markers of the same file', () => {
    const m = (path: string, line: number) => ({ path, startLineNumber: line, message: `m${line}` });
    const markers = [m('/a.ts', 1), m('/b.ts', 50), m('/a.ts', 29), m('/a.ts', 30), m('/a.ts', 45), m('/a.ts', 50), m('/a.ts', 51), m('/a.ts', 70), m('/a.ts', 71)];
    expect(diagnosticsText(markers, '/a.ts', 50)).toBe('line 30: m30\nline 45: m45\nline 50: m50\nline 51: m51\nline 70: m70');
    expect(diagnosticsText(markers, '/c.ts', 50)).toBe('');
  });

  it('merges an edit next to the newest one within a second and keeps 20', () => {
    const ring = new EditRing();
    const steps: [string, number, number][] = [
      ['/a.ts', 10, 0], ['/a.ts', 11, 500], ['/a.ts', 10, 1400], // merged: line ±1, under 1,000 ms
      ['/a.ts', 12, 1500], // two lines away
      ['/b.ts', 12, 1600], // another file
      ['/b.ts', 12, 2600], // 1,000 ms later
    ];
    for (const [p, l, t] of steps) ring.note(p, l, t);
    expect(ring.entries).toEqual([
      { path: '/a.ts', line: 10, time: 1400 },
      { path: '/a.ts', line: 12, time: 1500 },
      { path: '/b.ts', line: 12, time: 1600 },
      { path: '/b.ts', line: 12, time: 2600 },
    ]);
    for (let i = 0; i < 30; i++) ring.note('/c.ts', i * 5, 10_000 + i);
    expect(ring.entries).toHaveLength(20);
    expect(ring.entries[0].line).toBe(50);
  });

  it('writes the recent edits, newest first, with the code of the newest other loaded file', () => {
    const entries = [
      { path: '/p/src/x.ts', line: 3, time: 0 },
      { path: '/p/src/other.ts', line: 10, time: 1 },
      { path: '/p/lib/gone.ts', line: 4, time: 2 },
      { path: '/p/src/a.ts', line: 7, time: 3 },
      { path: '/p/src/a.ts', line: 7, time: 4 },
      { path: '/p/src/b.ts', line: 1, time: 5 },
    ];
    const buffers: Record<string, string[]> = { '/p/src/other.ts': numbered(30), '/p/src/x.ts': numbered(5) };
    const text = recentEditsText(entries, '/p/src/b.ts', (p) => buffers[p] ?? null);
    expect(text).toBe(
      'Recent edit locations (newest first): src/b.ts:1, src/a.ts:7, lib/gone.ts:4, src/other.ts:10\n\n' +
        `Just edited in src/other.ts (around line 10):\n${numbered(30).slice(3, 15).join('\n')}`,
    );
    expect(recentEditsText([], '/p/a.ts', () => null)).toBe('');
    // A blank neighbourhood adds nothing.
    expect(recentEditsText([entries[1]], '/p/b.ts', () => ['', '  '])).toBe('Recent edit locations (newest first): src/other.ts:10');
  });

  it('keeps the newest 64 answers, a hit making a key new again', () => {
    const cache = new AnswerCache();
    for (let i = 0; i < 64; i++) cache.set(`k${i}`, `v${i}`);
    expect(cache.get('k0')).toBe('v0');
    cache.set('k64', 'v64');
    expect([cache.has('k0'), cache.has('k1'), cache.has('k64')]).toEqual([true, false, true]);
  });
});

describe('autocomplete requests', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const token = () => ({ isCancellationRequested: false });
  const request = (text: string, path = '/p/a.ts') => {
    const lines = text.split('\n');
    return { path, language: 'typescript', lines, line: lines.length, column: lines.at(-1)!.length + 1 };
  };

  function setup(over: Partial<CompleterDeps> = {}) {
    const calls: unknown[] = [];
    const answers: ((v: string) => void)[] = [];
    const deps: CompleterDeps = {
      enabled: () => true,
      run: (ctx) => {
        calls.push(ctx);
        return new Promise<string>((r) => answers.push(r));
      },
      diagnostics: () => '',
      recentEdits: () => '',
      reportLatency: vi.fn(),
      now: () => Date.now(),
      ...over,
    };
    return { complete: createCompleter(deps), calls, answers, deps };
  }

  it('two keystrokes 50 ms apart make one request, after a 180 ms pause', async () => {
    const { complete, calls, answers } = setup({ diagnostics: () => 'line 1: bad' });
    const t1 = token();
    const first = complete(request('const total = a'), t1);
    await vi.advanceTimersByTimeAsync(50);
    t1.isCancellationRequested = true; // the editor drops the earlier request on the next key
    const second = complete(request('const total = '), token());
    await vi.advanceTimersByTimeAsync(179);
    expect(calls).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(await first).toBeNull();
    expect(calls).toEqual([{ path: '/p/a.ts', language: 'typescript', prefix: 'const total = ', suffix: '', diagnostics: 'line 1: bad', recentEdits: '' }]);
    answers[0]('a + b;');
    expect(await second).toBe('a + b;');
    // The same prefix and suffix again: answered from the cache, at once.
    expect(await complete(request('const total = '), token())).toBe('a + b;');
    expect(calls).toHaveLength(1);
  });

  it('drops a late answer to an earlier request and does not cache it', async () => {
    const { complete, calls, answers, deps } = setup();
    const early = complete(request('let x = '), token());
    await vi.advanceTimersByTimeAsync(180);
    const late = complete(request('let y = '), token());
    await vi.advanceTimersByTimeAsync(180);
    expect(calls).toHaveLength(2);
    answers[1]('2;');
    answers[0]('1;');
    expect([await early, await late]).toEqual([null, '2;']);
    expect(deps.reportLatency).toHaveBeenCalledTimes(1);
    const again = complete(request('let x = '), token());
    await vi.advanceTimersByTimeAsync(180);
    expect(calls).toHaveLength(3);
    answers[2]('');
    expect(await again).toBeNull();
    // An empty answer is cached as "no suggestion".
    expect(await complete(request('let x = '), token())).toBeNull();
    expect(calls).toHaveLength(3);
  });

  it('asks nothing when off, for a blank prefix, or after a cancel; a failure gives no suggestion', async () => {
    let on = false;
    const { complete, calls } = setup({ enabled: () => on });
    expect(await complete(request('const a = '), token())).toBeNull();
    on = true;
    expect(await complete(request('  \n\t'), token())).toBeNull();
    const t = token();
    const cancelled = complete(request('const a = '), t);
    t.isCancellationRequested = true;
    await vi.advanceTimersByTimeAsync(180);
    expect(await cancelled).toBeNull();
    expect(calls).toHaveLength(0);

    const failing = setup({ run: () => Promise.reject(new Error('no key')) });
    const r = failing.complete(request('const a = '), token());
    await vi.advanceTimersByTimeAsync(180);
    expect(await r).toBeNull();
  });
});
