import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// Layout rows per project; loads can be held back to finish out of order.
const rows = new Map<string, { layout: unknown; focusedPanelId: string | null }>();
const saved: { projectId: string; layout: unknown }[] = [];
const held = new Map<string, () => void>();
const holdLoads = new Set<string>();

vi.mock('../../lib/db/projects', () => ({
  getWorkspaceLayout: async (id: string) => {
    if (holdLoads.has(id)) await new Promise<void>((r) => held.set(id, r));
    return rows.get(id) ?? null;
  },
  setWorkspaceLayout: async (projectId: string, layout: unknown) => {
    saved.push({ projectId, layout: JSON.parse(JSON.stringify(layout)) });
  },
  logActivity: async () => {},
}));
vi.mock('../../lib/commands.generated', () => ({
  nativeCommands: { pathExists: async () => true, fsWatchSetRoot: async () => null },
}));

const { activateEditor, editorRefusal, editorQuitRefusals } = await import('./plugin');
const { textFingerprint, useProjectStore, useWorkspace, useBuffers } = await import('./stores');
const { collectRisks } = await import('../../shell/quit');
const { buildSnapshot: recoverySnapshot } = await import('../../shell/drafts');
const { DisposalGroup } = await import('../../lib/plugins');
const { editorBusy } = await import('../../lib/busy');
const L = await import('./model/layout');

const project = (id: string) => ({ id, name: id, root_path: `/p/${id}`, last_opened_at: 0 });
const labels = () => L.panelsIn(useWorkspace.getState().root).map((p) => p.tabs.map((t) => t.label));
const treeOf = (files: string[]) => {
  let s = L.defaultState(() => Math.random().toString(36).slice(2));
  for (const f of files) s = L.openTab(s, { kind: 'file', path: f }, {}, () => Math.random().toString(36).slice(2)).state;
  return { layout: s.root, focusedPanelId: null };
};

let group: InstanceType<typeof DisposalGroup>;
beforeEach(() => {
  vi.useFakeTimers();
  rows.clear();
  saved.length = 0;
  held.clear();
  holdLoads.clear();
  useProjectStore.setState({ active: null, recents: [] });
  useWorkspace.getState().resetLayout();
  group = new DisposalGroup();
  activateEditor({ pluginId: '@vorne/editor', subscriptions: group });
});
afterEach(() => {
  group.dispose();
  vi.useRealTimers();
});

describe('per-project layouts', () => {
  it('saves 400 ms after the last change, holding the plug-in busy meanwhile', async () => {
    useProjectStore.setState({ active: project('A') });
    await vi.runAllTimersAsync();
    useWorkspace.getState().openTab({ kind: 'file', path: '/p/A/x.ts' });
    await vi.advanceTimersByTimeAsync(300);
    useWorkspace.getState().openTab({ kind: 'file', path: '/p/A/y.ts' });
    expect(editorBusy.isBusy('layout-save-pending')).toBe(true);
    await vi.advanceTimersByTimeAsync(399);
    expect(saved.map((s) => s.projectId)).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(saved.map((s) => s.projectId)).toEqual(['A']);
    expect(JSON.stringify(saved[0].layout)).toContain('y.ts');
    expect(editorBusy.isBusy('layout-save-pending')).toBe(false);
  });

  it('writes the pending save of the old project at once on a switch and loads the new one', async () => {
    rows.set('B', treeOf(['/p/B/b.ts']));
    useProjectStore.setState({ active: project('A') });
    await vi.runAllTimersAsync();
    useWorkspace.getState().openTab({ kind: 'file', path: '/p/A/a.ts' });
    useProjectStore.setState({ active: project('B') });
    expect(saved.map((s) => s.projectId)).toEqual(['A']);
    await vi.runAllTimersAsync();
    expect(labels()).toEqual([['Explorer'], ['Preview'], ['b.ts'], ['Vornix']]);
    // An unchanged stored tree is not written back.
    expect(saved.map((s) => s.projectId)).toEqual(['A']);
  });

  it('drops a load that finishes after a further switch, and never saves old panels as the new project', async () => {
    rows.set('B', treeOf(['/p/B/b.ts']));
    rows.set('C', treeOf(['/p/C/c.ts']));
    holdLoads.add('B');
    useProjectStore.setState({ active: project('B') });
    await vi.advanceTimersByTimeAsync(0);
    // A change while B's panels are still loading belongs to the panels on screen.
    useWorkspace.getState().openTab({ kind: 'file', path: '/p/old.ts' });
    useProjectStore.setState({ active: project('C') });
    await vi.runAllTimersAsync();
    expect(labels()).toEqual([['Explorer'], ['Preview'], ['c.ts'], ['Vornix']]);
    held.get('B')!();
    await vi.runAllTimersAsync();
    expect(labels()).toEqual([['Explorer'], ['Preview'], ['c.ts'], ['Vornix']]);
    expect(saved.map((s) => s.projectId)).toEqual([]);
  });
});

describe('unsaved files', () => {
  it('are named in the quit question, copied for crash recovery and keep the plug-in on', () => {
    useBuffers.setState({ buffers: {} });
    expect(editorRefusal()).toBeNull();
    expect(collectRisks(true).filter((r) => r.includes('Vorne file'))).toEqual([]);
    useBuffers.getState().markLoaded('/p/a.ts', 'one');
    useBuffers.getState().update('/p/a.ts', 'two');
    useBuffers.getState().markLoaded('/p/b.ts', 'clean');
    expect(collectRisks(true)).toContain('1 Vorne file(s) have unsaved changes. Save them before quitting.');
    // Named once: what the editor tells the quit question of its busy work leaves them out.
    expect(editorQuitRefusals()).toEqual([]);
    // The copy names the text of the file its edits were made from.
    expect(JSON.parse(recoverySnapshot())).toEqual([{ kind: 'file', path: '/p/a.ts', contents: 'two', base: textFingerprint('one') }]);
    expect(editorRefusal()).toBe('Save or close every modified Vorne file before disabling the plugin.');
    group.dispose();
    expect(collectRisks(true).filter((r) => r.includes('Vorne file'))).toEqual([]);
    expect(JSON.parse(recoverySnapshot())).toEqual([]);
  });
});
