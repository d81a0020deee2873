import { describe, expect, it } from 'vitest';
import { descriptorKey, defaultLabel, descriptorRole, DESCRIPTOR_KINDS, type Descriptor } from './descriptors';
import * as L from './layout';

const ids = () => {
  let n = 0;
  return () => `id${++n}`;
};

/** Panels in tree order as their tab labels, and the root's sizes rounded. */
const shape = (s: L.LayoutState) => L.panelsIn(s.root).map((p) => p.tabs.map((t) => t.label));
const sizes = (n: L.LayoutNode | null) => (n && n.kind === 'split' ? n.sizes.map((x) => Math.round(x * 100) / 100) : []);
const file = (path: string): Descriptor => ({ kind: 'file', path });

describe('descriptors', () => {
  it.each<[Descriptor, string, string, string | null]>([
    [file('/p/src/a.ts'), 'file:/p/src/a.ts', 'a.ts', 'editor'],
    [{ kind: 'note', noteId: 'n1' }, 'note:n1', 'Untitled note', 'editor'],
    [{ kind: 'asset-detail', assetId: 'x' }, 'asset-detail:x', 'Asset', 'editor'],
    [{ kind: 'asset-grid', filter: { z: 1, a: { d: [2, { c: 1, b: 0 }], c: null } } }, 'asset-grid:{"a":{"c":null,"d":[2,{"b":0,"c":1}]},"z":1}', 'Assets', 'editor'],
    [{ kind: 'files-tree' }, 'files-tree', 'Explorer', 'explorer'],
    [{ kind: 'preview' }, 'preview', 'Preview', 'editor'],
    [{ kind: 'claude' }, 'claude', 'Vornix', 'claude'],
    [{ kind: 'claude-code' }, 'claude-code:claude:default', 'Claude Code', 'editor'],
    [{ kind: 'claude-code', agent: 'pi', id: '7' }, 'claude-code:pi:7', 'Pi', 'editor'],
    [{ kind: 'terminal' }, 'davaduru:main', 'Davaduru', 'davaduru'],
    [{ kind: 'terminal', id: 't2', initialCommand: 'ls' }, 'davaduru:t2', 'Davaduru', 'davaduru'],
    [{ kind: 'problems' }, 'problems', 'Problems', null],
    [{ kind: 'search' }, 'search', 'Search', null],
    [{ kind: 'changes' }, 'changes', 'Changes', null],
    [{ kind: 'diff-review', path: '/p/x.rs' }, 'diff-review:/p/x.rs', 'Review: x.rs', null],
  ])('%j has key %s, label %s and role %s', (d, key, label, role) => {
    expect(descriptorKey(d)).toBe(key);
    expect(defaultLabel(d)).toBe(label);
    expect(descriptorRole(d)).toBe(role);
  });

  it('covers all thirteen kinds', () => expect(DESCRIPTOR_KINDS).toHaveLength(13));
});

describe('opening tabs', () => {
  it('adds files as tabs of the active editor group, never the preview\'s; a split is asked for', () => {
    const newId = ids();
    let s = L.defaultState(newId);
    expect(shape(s)).toEqual([['Explorer'], ['Preview'], ['Vornix']]);
    // No editor group yet: the first file gets a column beside the preview, the next joins it.
    s = L.openTab(s, file('/p/a.ts'), {}, newId).state;
    s = L.openTab(s, file('/p/b.ts'), {}, newId).state;
    expect(shape(s)).toEqual([['Explorer'], ['Preview'], ['a.ts', 'b.ts'], ['Vornix']]);
    expect(sizes(s.root)).toEqual([16, 30, 30, 24]);
    const again = L.openTab(s, file('/p/a.ts'), {}, newId);
    expect(shape(again.state)).toEqual(shape(s));
    expect(again.tabId).toBe(L.findFileTab(s.root, '/p/a.ts')!.tab.id);
    // Asked for a split, the file gets its own column; later files go to the focused group.
    s = L.openTab(s, file('/p/c.ts'), { split: true }, newId).state;
    expect(shape(s)).toEqual([['Explorer'], ['Preview'], ['a.ts', 'b.ts'], ['c.ts'], ['Vornix']]);
    s = L.openTab(s, file('/p/d.ts'), {}, newId).state;
    expect(shape(s)).toEqual([['Explorer'], ['Preview'], ['a.ts', 'b.ts'], ['c.ts', 'd.ts'], ['Vornix']]);
    // The last focused editor group takes the next file, though the explorer or preview has the focus now.
    const ab = L.findFileTab(s.root, '/p/a.ts')!.panel.id;
    const [explorer, preview] = L.panelsIn(s.root);
    for (const other of [explorer.id, preview.id]) {
      let t = L.focusPanel(L.focusPanel(s, ab), other);
      expect(t.focusedPanelId).toBe(other);
      t = L.openTab(t, file('/p/e.ts'), {}, newId).state;
      expect(shape(t)[2]).toEqual(['a.ts', 'b.ts', 'e.ts']);
      expect(t.lastFilePanelId).toBe(ab);
    }
  });

  it('opens a tab asked for in the editor where files are read, though the preview panel has that role', () => {
    const newId = ids();
    let s = L.defaultState(newId);
    s = L.openTab(s, file('/p/a.ts'), {}, newId).state;
    s = L.focusPanel(s, L.panelsIn(s.root)[3].id);
    s = L.openTab(s, { kind: 'diff-review', path: '/p/a.ts' }, { preferRole: 'editor' }, newId).state;
    expect(shape(s)).toEqual([['Explorer'], ['Preview'], ['a.ts', 'Review: a.ts'], ['Vornix']]);
    // With no file group yet, the panel of that role takes it.
    let t = L.defaultState(newId);
    t = L.openTab(t, { kind: 'diff-review', path: '/p/a.ts' }, { preferRole: 'editor' }, newId).state;
    expect(shape(t)).toEqual([['Explorer'], ['Preview', 'Review: a.ts'], ['Vornix']]);
  });

  it('never adds a file to a group that shows the preview, even one holding files', () => {
    const newId = ids();
    let s = L.defaultState(newId);
    s = L.openTab(s, file('/p/a.ts'), {}, newId).state;
    const preview = L.panelsIn(s.root)[1];
    s = L.dropTabOnPanel(s, L.findFileTab(s.root, '/p/a.ts')!.tab.id, preview.id, 'tabs', newId);
    expect(shape(s)).toEqual([['Explorer'], ['Preview', 'a.ts'], ['Vornix']]);
    s = L.focusPanel(s, preview.id);
    s = L.openTab(s, file('/p/b.ts'), {}, newId).state;
    expect(shape(s)).toEqual([['Explorer'], ['Preview', 'a.ts'], ['b.ts'], ['Vornix']]);
  });

  it('gives a file its own column beside the first panel when no editor group is left', () => {
    const newId = ids();
    let s = L.defaultState(newId);
    s = L.closeTab(s, L.panelsIn(s.root)[1].tabs[0].id, newId);
    s = L.openTab(s, file('/p/a.ts'), {}, newId).state;
    expect(shape(s)).toEqual([['Explorer'], ['a.ts'], ['Vornix']]);
  });

  it('puts other kinds into the panel of their role, else the focused one', () => {
    const newId = ids();
    let s = L.defaultState(newId);
    s = L.openTab(s, { kind: 'claude-code' }, {}, newId).state;
    expect(shape(s)).toEqual([['Explorer'], ['Preview', 'Claude Code'], ['Vornix']]);
    s = { ...s, focusedPanelId: L.panelsIn(s.root)[2].id };
    s = L.openTab(s, { kind: 'search' }, {}, newId).state;
    expect(shape(s)).toEqual([['Explorer'], ['Preview', 'Claude Code'], ['Vornix', 'Search']]);
  });

  it('adds a terminal panel below everything at 30 % and reuses it', () => {
    const newId = ids();
    let s = L.openTab(L.defaultState(newId), { kind: 'terminal' }, {}, newId).state;
    expect(s.root).toMatchObject({ kind: 'split', direction: 'vertical', sizes: [70, 30] });
    s = L.openTab(s, { kind: 'terminal', id: 'two' }, {}, newId).state;
    s = L.openTab(s, { kind: 'terminal', id: 'three' }, {}, newId).state;
    expect(shape(s).at(-1)).toEqual(['Davaduru', 'Davaduru 2', 'Davaduru 3']);
    // A closed tab's number is free again; the others keep theirs.
    s = L.closeTab(s, L.allTabs(s.root).find((t) => t.label === 'Davaduru 2')!.id, newId);
    s = L.openTab(s, { kind: 'terminal', id: 'four' }, {}, newId).state;
    expect(shape(s).at(-1)).toEqual(['Davaduru', 'Davaduru 3', 'Davaduru 2']);
    // A vertical root takes the panel as its last child with the others scaled into 70 %.
    const v: L.LayoutState = { ...L.defaultState(newId), hiddenPanels: {} };
    v.root = { kind: 'split', id: 'v', direction: 'vertical', sizes: [50, 50], children: [L.makePanel(newId, [L.makeTab(newId, { kind: 'preview' })]), L.makePanel(newId, [L.makeTab(newId, { kind: 'claude' })])] };
    expect(sizes(L.openTab(v, { kind: 'terminal' }, {}, newId).state.root)).toEqual([35, 35, 30]);
  });

  it('makes a first panel when the tree is empty', () => {
    const newId = ids();
    const empty: L.LayoutState = { root: null, focusedPanelId: null, lastFilePanelId: null, hiddenPanels: {} };
    const f = L.openTab(empty, file('/p/a.ts'), {}, newId).state;
    expect(f.root).toMatchObject({ kind: 'panel', role: 'editor' });
    const q = L.openTab(empty, { kind: 'problems' }, {}, newId).state;
    expect(shape(q)).toEqual([['Problems']]);
  });
});

describe('split rule and drops', () => {
  const base = () => {
    const newId = ids();
    let s = L.defaultState(newId);
    s = L.openTab(s, file('/p/a.ts'), { split: true }, newId).state;
    return { s, newId, a: L.findFileTab(s.root, '/p/a.ts')! };
  };

  it.each<[L.Zone, string]>([
    ['left', 'a beside the target inside the horizontal root, before it'],
    ['right', 'after it'],
    ['top', 'a new vertical split around the target'],
    ['bottom', 'the same, below'],
  ])('dropping a tab on the %s edge gives %s', (zone) => {
    const { s, newId } = base();
    const preview = L.panelsIn(s.root)[1];
    const tree = L.openTab(s, file('/p/b.ts'), { panelId: preview.id }, newId).state;
    const b = L.findFileTab(tree.root, '/p/b.ts')!;
    const target = L.findFileTab(tree.root, '/p/a.ts')!.panel.id;
    const next = L.dropTabOnPanel(tree, b.tab.id, target, zone, newId);
    const root = next.root as L.Split;
    const labels = shape(next);
    if (zone === 'left' || zone === 'right') {
      expect(root.direction).toBe('horizontal');
      const ai = labels.findIndex((l) => l[0] === 'a.ts');
      const bi = labels.findIndex((l) => l[0] === 'b.ts');
      expect(bi - ai).toBe(zone === 'left' ? -1 : 1);
      expect(Math.round(root.sizes.reduce((x, y) => x + y, 0))).toBe(100);
    } else {
      const inner = root.children.find((c) => c.kind === 'split') as L.Split;
      expect(inner).toMatchObject({ direction: 'vertical', sizes: [50, 50] });
      expect(L.panelsIn(inner).map((p) => p.tabs[0].label)).toEqual(zone === 'top' ? ['b.ts', 'a.ts'] : ['a.ts', 'b.ts']);
    }
  });

  it('moves a tab onto a strip and removes the panel it leaves empty', () => {
    const { s, newId, a } = base();
    const explorer = L.panelsIn(s.root)[0];
    const next = L.dropTabOnPanel(s, a.tab.id, explorer.id, 'tabs', newId);
    expect(shape(next)).toEqual([['Explorer', 'a.ts'], ['Preview'], ['Vornix']]);
    // Its width goes back to the preview it was taken from.
    expect(sizes(next.root)).toEqual([16, 60, 24]);
    // The only tab of a panel cannot be dropped on that panel's own edge.
    expect(L.dropTabOnPanel(s, a.tab.id, a.panel.id, 'left', newId)).toBe(s);
  });

  it.each([
    [5, 50, 'left'], [95, 50, 'right'], [50, 10, 'top'], [50, 90, 'bottom'], [50, 50, 'tabs'],
    [22, 50, 'left'], [23, 50, 'tabs'], [10, 10, 'left'], [90, 95, 'right'],
  ])('a drop at %i %%, %i %% lands on %s', (x, y, zone) => {
    expect(L.dropZone(x * 4, y * 2, 400, 200)).toBe(zone);
  });
});

describe('tree maintenance', () => {
  it.each<[(number | undefined)[], number[]]>([
    [[30, 30], [50, 50]],
    [[20, undefined], [100 * 20 / 70, 100 * 50 / 70]],
    [[0, 0, 0], [0, 0, 0]],
    [[16, 24], [40, 60]],
  ])('renormalises %j to %j', (input, want) => {
    L.renormalise(input).forEach((v, i) => expect(v).toBeCloseTo(want[i], 6));
  });

  it('closing the last tab of the last panel restores the default layout', () => {
    const newId = ids();
    let s: L.LayoutState = { root: null, focusedPanelId: null, lastFilePanelId: null, hiddenPanels: {} };
    const { state, tabId } = L.openTab(s, file('/p/a.ts'), {}, newId);
    s = L.closeTab(state, tabId, newId);
    expect(shape(s)).toEqual([['Explorer'], ['Preview'], ['Vornix']]);
    expect(s.focusedPanelId).toBe(L.panelsIn(s.root)[0].id);
    expect(s.lastFilePanelId).toBeNull();
  });

  it('a group that loses its last tab gives its width back; the next file opens as wide as the first', () => {
    const newId = ids();
    const s0 = L.defaultState(newId);
    let s = s0;
    for (let round = 0; round < 3; round++) {
      const { state, tabId } = L.openTab(s, file(`/p/${round}.ts`), {}, newId);
      expect(sizes(state.root)).toEqual([16, 30, 30, 24]);
      s = L.closeTab(state, tabId, newId);
      expect([shape(s), sizes(s.root)]).toEqual([shape(s0), [16, 60, 24]]);
    }
  });

  it.each<[string, number[], boolean[], number[]]>([
    ['a middle panel, to the one before it', [20, 30, 50], [true, false, true], [50, 50]],
    ['the first panel, to the one after it', [20, 30, 50], [false, true, true], [50, 50]],
    ['the last panel, to the one before it', [20, 30, 50], [true, true, false], [20, 80]],
    ['two panels in a row, to the one before them', [10, 20, 30, 40], [true, false, false, true], [60, 40]],
    ['two panels at the front, to the first kept', [10, 20, 30, 40], [false, false, true, true], [60, 40]],
    ['unsound sizes, renormalised', [10, 10, 20], [true, false, true], [50, 50]],
  ])('pruning gives the width of %s', (_, before, full, after) => {
    const newId = ids();
    const split: L.Split = {
      kind: 'split', id: 's', direction: 'horizontal', sizes: before,
      children: full.map((f, i) => L.makePanel(newId, f ? [L.makeTab(newId, file(`/p/${i}.ts`))] : [])),
    };
    expect(sizes(L.prune(split))).toEqual(after);
  });

  it('activates the tab at the closed index, else the new last one', () => {
    const newId = ids();
    let s = L.defaultState(newId);
    for (const k of ['search', 'problems', 'changes'] as const) s = L.openTab(s, { kind: k }, { panelId: L.panelsIn(s.root)[1].id }, newId).state;
    const panel = () => L.panelsIn(s.root)[1];
    s = L.setActiveTab(s, panel().id, panel().tabs[1].id);
    s = L.closeTab(s, panel().tabs[1].id, newId);
    expect(L.activeTabInPanel(panel())!.label).toBe('Problems');
    s = L.setActiveTab(s, panel().id, panel().tabs.at(-1)!.id);
    s = L.closeTab(s, panel().tabs.at(-1)!.id, newId);
    expect(L.activeTabInPanel(panel())!.label).toBe('Problems');
  });

  it('keeps borders at least 8 % from each other', () => {
    expect(L.dragBorder([16, 60, 24], 0, -20)).toEqual([8, 68, 24]);
    expect(L.dragBorder([16, 60, 24], 1, 30)).toEqual([16, 76, 8]);
    expect(L.dragBorder([16, 60, 24], 0, 10)).toEqual([26, 50, 24]);
  });

  it('toggling the sidebar twice brings the same explorer panel back at 16 %', () => {
    const newId = ids();
    const s0 = L.defaultState(newId);
    const explorer = L.panelsIn(s0.root)[0];
    const hidden = L.togglePanelByRole(s0, 'explorer', newId);
    expect(shape(hidden)).toEqual([['Preview'], ['Vornix']]);
    // The freed width goes to the editor group, not to the rail.
    expect(sizes(hidden.root)).toEqual([76, 24]);
    expect(hidden.focusedPanelId).toBe(L.panelsIn(hidden.root)[0].id);
    const back = L.togglePanelByRole(hidden, 'explorer', newId);
    expect(L.panelsIn(back.root)[0]).toEqual(explorer);
    expect(sizes(back.root)[0]).toBe(16);
    expect(back.focusedPanelId).toBe(explorer.id);
    const noRail = L.togglePanelByRole(s0, 'claude', newId);
    expect([shape(noRail), sizes(noRail.root)]).toEqual([[['Explorer'], ['Preview']], [16, 84]]);
    // With files open beside the preview, their group takes the rail's width.
    const withFiles = L.openTab(s0, file('/p/a.ts'), {}, newId).state;
    const railGone = L.togglePanelByRole(withFiles, 'claude', newId);
    expect([shape(railGone), sizes(railGone.root)]).toEqual([[['Explorer'], ['Preview'], ['a.ts']], [16, 30, 54]]);
  });
});

describe('stored layouts', () => {
  const stored = () => {
    const newId = ids();
    let s = L.defaultState(newId);
    s = L.openTab(s, file('/p/a.ts'), { split: true }, newId).state;
    s = L.openTab(s, file('/p/gone.ts'), { split: true }, newId).state;
    return JSON.parse(JSON.stringify(s));
  };

  it('drops tabs of deleted files; their empty panel goes and its neighbour takes its space', () => {
    const s = stored();
    const { state, changed } = L.hydrateLayout(s.root, s.focusedPanelId, (t) => t.label !== 'gone.ts', ids());
    expect(changed).toBe(true);
    expect(shape(state)).toEqual([['Explorer'], ['Preview'], ['a.ts'], ['Vornix']]);
    expect(sizes(state.root)).toEqual([16, 30, 30, 24]);
    expect(state.focusedPanelId).toBe(L.panelsIn(state.root)[0].id);
  });

  it('keeps an intact tree as it is, infers missing roles, and reads garbage as the default', () => {
    const s = stored();
    const same = L.hydrateLayout(s.root, s.focusedPanelId, () => true, ids());
    expect(same.changed).toBe(false);
    expect(same.state.focusedPanelId).toBe(s.focusedPanelId);
    delete s.root.children[0].role;
    const inferred = L.hydrateLayout(s.root, null, () => true, ids());
    expect(inferred.changed).toBe(true);
    expect(L.panelsIn(inferred.state.root)[0].role).toBe('explorer');
    for (const bad of [null, 'x', { kind: 'split' }, { kind: 'panel', id: 'p', tabs: 'no' }]) {
      const r = L.hydrateLayout(bad, null, () => true, ids());
      expect(r.changed).toBe(false);
      expect(shape(r.state)).toEqual([['Explorer'], ['Preview'], ['Vornix']]);
    }
  });
});
