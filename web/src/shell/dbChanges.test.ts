import { describe, it, expect } from 'vitest';
import { kindsToReload, onDbChanged, type Held, type ReloadDeps } from './dbChanges';

const held: Held = {
  notes: { count: 3, updated: 500 },
  tasks: { count: 2, updated: 900 },
  agents: { count: 1, updated: Number.MAX_SAFE_INTEGER },
};

describe('changes another process made to the database', () => {
  it('reloads only what the page lacks', () => {
    const cases: [unknown, Held, string[]][] = [
      // The page's own writes: the figures it holds already.
      [{ notes: { count: 3, updated: 500 } }, held, []],
      [{ notes: { count: 3, updated: 400 } }, held, []],
      // A note added, deleted or rewritten elsewhere.
      [{ notes: { count: 4, updated: 500 } }, held, ['notes']],
      [{ notes: { count: 2, updated: 500 } }, held, ['notes']],
      [{ notes: { count: 3, updated: 501 } }, held, ['notes']],
      [{ tasks: { count: 2, updated: 901 }, agents: { count: 1, updated: 5 } }, held, ['tasks']],
      [{ agents: { count: 2, updated: 5 } }, held, ['agents']],
      // Collections are not held as figures: any move reloads them.
      [{ collections: { count: 1, updated: 1 } }, held, ['collections']],
      // A kind the page has not loaded yet is read whole by its own load.
      [{ notes: { count: 9, updated: 9 } }, {}, []],
      // Bad payloads change nothing.
      [null, held, []],
      [{ notes: { count: '4', updated: 1 } }, held, []],
    ];
    for (const [payload, h, kinds] of cases) expect([...kindsToReload(payload, h)].sort(), JSON.stringify(payload)).toEqual(kinds);
  });

  it('reaches the apps through their own reloads', () => {
    const calls: string[] = [];
    const deps: ReloadDeps = {
      held: () => held,
      reloadNotes: () => calls.push('notes'),
      reloadCollections: () => calls.push('collections'),
      reloadBoard: () => calls.push('board'),
    };
    onDbChanged({ notes: { count: 4, updated: 600 }, agents: { count: 2, updated: 1 } }, deps);
    expect(calls).toEqual(['notes', 'board']);
    calls.length = 0;
    // The archive's whole reload covers its notes too.
    onDbChanged({ notes: { count: 4, updated: 600 }, collections: { count: 1, updated: 1 } }, deps);
    expect(calls).toEqual(['collections']);
  });
});
