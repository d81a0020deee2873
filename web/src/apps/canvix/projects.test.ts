import { beforeEach, describe, expect, it, vi } from 'vitest';
import { openTestDb } from '../../lib/db/testDb';
import { emptyDoc } from './doc';

const current: { t: ReturnType<typeof openTestDb>; failWrites: string | null } = { t: null!, failWrites: null };
vi.mock('../../lib/transport', () => ({
  invoke: async (cmd: string, args: Record<string, any>) => {
    if (current.failWrites && (cmd === 'plugin:sql|execute' || cmd === 'canvix_state_commit')) throw current.failWrites;
    if (cmd === 'canvix_state_commit') {
      const { db } = current.t;
      db.transaction(() => {
        for (const w of args.writes as { key: string; value: string | null }[]) {
          if (w.value === null) db.prepare('DELETE FROM app_state WHERE key = ?').run(w.key);
          else db.prepare('INSERT INTO app_state (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value').run(w.key, w.value);
        }
      })();
      return null;
    }
    return current.t.invoke(cmd, args);
  },
  listen: async () => () => {},
}));

const P = await import('./projects');
const { docOps, useCanvixDoc } = await import('./store');
const { useToasts } = await import('../../shell/toasts');
const { CANVIX_LIST_INVALID } = await import('../../lib/state/canvix');

const { projectOps, useCanvixProjects, useCanvixSaveState, studioActivity } = P;
const state = () => useCanvixProjects.getState();
const stored = (key: string) => {
  const [row] = current.t.db.prepare('SELECT value FROM app_state WHERE key = ?').all(key) as { value: string }[];
  return row ? JSON.parse(row.value) : undefined;
};
const storeRaw = (key: string, value: string) =>
  current.t.db.prepare('INSERT INTO app_state (key, value) VALUES (?, ?)').run(key, value);
const names = () => state().registry.map((e) => e.name);
const lastToast = () => useToasts.getState().history[0];

beforeEach(async () => {
  current.t = openTestDb();
  current.failWrites = null;
  studioActivity.designTurnRunning = false;
  projectOps.reset();
  useCanvixSaveState.setState({ documents: {}, names: {} });

});

describe('project registry', () => {
  it('names unnamed projects uniquely, newest first, each committed with its document', async () => {
    await projectOps.init();
    const a = await projectOps.newProject();
    const b = await projectOps.newProject('  ');
    expect(names()).toEqual(['Untitled 2', 'Untitled']);
    expect(state().openTabs).toEqual([a, b]);
    expect(state().activeId).toBe(b);
    expect(stored('canvix.projects').registry.map((e: { name: string }) => e.name)).toEqual(['Untitled 2', 'Untitled']);
    expect(stored(`canvix.project.${a}`).pages[0].name).toBe('Page 1');
  });

  it('keeps a rename queued beside a new project, and the new project beside the rename', async () => {
    await projectOps.init();
    const a = await projectOps.newProject('First');
    const [b] = await Promise.all([projectOps.newProject('Second'), projectOps.renameProject(a, 'Renamed')]);
    const list = stored('canvix.projects').registry.map((e: { id: string; name: string }) => [e.id, e.name]);
    expect(list).toEqual(expect.arrayContaining([[a, 'Renamed'], [b, 'Second']]));
    expect(list).toHaveLength(2);
  });

  it('keeps what another window on the profile did to the list since this one read it', async () => {
    await projectOps.init();
    const a = await projectOps.newProject('Mine');
    const b = await projectOps.newProject('Gone elsewhere');
    // The other window adds a project and deletes one after this window read the list.
    const theirs = { id: '01J0000000000000000000000T', name: 'Theirs', createdAt: 5, updatedAt: 5 };
    const list = stored('canvix.projects').registry.filter((e: { id: string }) => e.id !== b);
    current.t.db.prepare("UPDATE app_state SET value = ? WHERE key = 'canvix.projects'").run(JSON.stringify({ registry: [theirs, ...list] }));
    await projectOps.renameProject(a, 'Mine renamed');
    const after = stored('canvix.projects').registry.map((e: { id: string; name: string }) => [e.id, e.name]);
    expect(after).toEqual([[theirs.id, 'Theirs'], [a, 'Mine renamed']]);
    expect(names()).toEqual(['Theirs', 'Mine renamed']);
    // A project deleted there is not brought back by a rename here.
    await expect(projectOps.renameProject(b, 'Back?')).rejects.toBeDefined();
    expect(stored('canvix.projects').registry).toHaveLength(2);
  });

  it('refuses a registry with a duplicate id and leaves it as it is', async () => {
    const id = '01J0000000000000000000000A';
    const raw = JSON.stringify({ registry: [{ id, name: 'a', createdAt: 1, updatedAt: 1 }, { id, name: 'b', createdAt: 1, updatedAt: 1 }] });
    storeRaw('canvix.projects', raw);
    await expect(projectOps.init()).rejects.toBe(CANVIX_LIST_INVALID);
    expect(state().loadError).toBe(CANVIX_LIST_INVALID);
    expect(current.t.db.prepare("SELECT value FROM app_state WHERE key = 'canvix.projects'").all()).toEqual([{ value: raw }]);
  });

  it('moves the legacy single document into one project "Untitled"', async () => {
    storeRaw('canvix.doc', JSON.stringify([{ id: 's1', name: 'Old', kind: 'rect', x: 1, y: 2, w: 3, h: 4 }]));
    await projectOps.init();
    expect(names()).toEqual(['Untitled']);
    const doc = stored(`canvix.project.${state().registry[0].id}`);
    expect(doc.pages[0].shapes[0].name).toBe('Old');
    expect(doc.htmlArtifact).toBeNull();
  });
});

describe('webpages of older versions', () => {
  const page = { version: 1, html: '<h1>Hi</h1>', title: 'Hi', open: false };
  const withStorage = async (items: Record<string, string>, run: () => Promise<void>) => {
    const g = globalThis as { localStorage?: unknown };
    g.localStorage = { getItem: (k: string) => items[k] ?? null };
    try {
      await run();
    } finally {
      delete g.localStorage;
    }
  };

  it('takes a project’s webpage from browser storage into its document once', async () => {
    const id = '01J0000000000000000000000A';
    storeRaw('canvix.projects', JSON.stringify({ registry: [{ id, name: 'Old', createdAt: 1, updatedAt: 1 }] }));
    const { htmlArtifact: _, ...legacyDoc } = emptyDoc();
    storeRaw(`canvix.project.${id}`, JSON.stringify(legacyDoc));
    await withStorage({ [`cx-html-artifact.${id}`]: JSON.stringify(page) }, async () => {
      await projectOps.init();
      expect(stored(`canvix.project.${id}`).htmlArtifact).toEqual(page);
    });
  });

  it('refuses to start when a stored webpage has no project document', async () => {
    const id = '01J0000000000000000000000B';
    storeRaw('canvix.projects', JSON.stringify({ registry: [{ id, name: 'Lost', createdAt: 1, updatedAt: 1 }] }));
    await withStorage({ [`cx-html-artifact.${id}`]: JSON.stringify(page) }, async () => {
      await expect(projectOps.init()).rejects.toBe(P.WEBPAGE_ORPHAN);
    });
    expect(stored(`canvix.project.${id}`)).toBeUndefined();
  });
});

describe('opening, closing and deleting', () => {
  it('opens the tab to the left on close and the last tab on deleting the active one', async () => {
    await projectOps.init();
    const a = await projectOps.newProject('A');
    const b = await projectOps.newProject('B');
    const c = await projectOps.newProject('C');
    await projectOps.openProject(b);
    await projectOps.closeTab(b);
    expect([state().activeId, state().openTabs]).toEqual([a, [a, c]]);
    await projectOps.deleteProject(a);
    expect([state().activeId, state().openTabs]).toEqual([c, [c]]);
    await projectOps.deleteProject(c);
    expect(state().activeId).toBeNull();
    await projectOps.deleteProject(b);
    const keys = current.t.db.prepare("SELECT key FROM app_state WHERE key LIKE 'canvix.%'").all();
    expect(keys).toEqual([{ key: 'canvix.projects' }]);
    expect(stored('canvix.projects')).toEqual({ registry: [] });
  });

  it('keeps shapes of each project apart across switches', async () => {
    await projectOps.init();
    const a = await projectOps.newProject('A');
    docOps.addShape({ kind: 'rect', x: 5 });
    const b = await projectOps.newProject('B');
    expect(useCanvixDoc.getState().shapes).toHaveLength(0);
    await projectOps.openProject(a);
    expect(useCanvixDoc.getState().shapes.map((s) => s.x)).toEqual([5]);
    expect(stored(`canvix.project.${b}`).pages[0].shapes).toEqual([]);
  });

  it.each<[string, (a: string, b: string) => Promise<unknown>]>([
    ['a new project', () => projectOps.newProject('C')],
    ['another open tab', (_, b) => projectOps.openProject(b)],
    ['the home screen', () => projectOps.goHome()],
    ['closing its tab', (a) => projectOps.closeTab(a)],
  ])('a project left for %s comes back with its undo history and its view', async (_, leave) => {
    await projectOps.init();
    const b = await projectOps.newProject('B');
    const a = await projectOps.newProject('A');
    docOps.addShape({ kind: 'rect', x: 5 });
    docOps.addShape({ kind: 'rect', x: 9 });
    docOps.zoomAt(2, { x: 0, y: 0 });
    const view = useCanvixDoc.getState().viewport;
    await leave(a, b);
    expect(useCanvixDoc.getState().viewport).not.toEqual(view);
    await projectOps.openProject(a);
    expect(useCanvixDoc.getState().viewport).toEqual(view);
    docOps.undo();
    expect(useCanvixDoc.getState().shapes.map((s) => s.x)).toEqual([5]);
    docOps.undo();
    expect(useCanvixDoc.getState().shapes).toEqual([]);
    docOps.redo();
    expect(useCanvixDoc.getState().shapes.map((s) => s.x)).toEqual([5]);
  });

  it('a new project opens at the origin, not at the view of the project left', async () => {
    await projectOps.init();
    await projectOps.newProject('A');
    docOps.pan(300, 200);
    await projectOps.newProject('B');
    expect(useCanvixDoc.getState().viewport).toEqual({ x: 0, y: 0, zoom: 1 });
  });

  it('leaves a damaged document unloaded and unwritten', async () => {
    await projectOps.init();
    const a = await projectOps.newProject('A');
    await projectOps.newProject('B');
    current.t.db.prepare('UPDATE app_state SET value = ? WHERE key = ?').run('{"pages":[]}', `canvix.project.${a}`);
    await expect(projectOps.openProject(a)).rejects.toMatch(/invalid or unsupported/);
    expect(lastToast()?.title).toBe('Canvix project change failed');
    expect(stored(`canvix.project.${a}`)).toEqual({ pages: [] });
    current.t.db.prepare('UPDATE app_state SET value = ? WHERE key = ?').run('null', `canvix.project.${a}`);
    await expect(projectOps.openProject(a)).rejects.toBe(`Stored canvix.project.${a} data is invalid. Restore a database backup; it has not been overwritten.`);
  });

  it('refuses to switch while the design assistant answers', async () => {
    await projectOps.init();
    const a = await projectOps.newProject('A');
    await projectOps.newProject('B');
    studioActivity.designTurnRunning = true;
    await expect(projectOps.openProject(a)).rejects.toBe('Stop the design assistant before switching projects.');
    expect(P.canvixRefusal()).toBe('Wait for the Canvix AI response to finish before disabling the plugin.');
  });
});

describe('saving', () => {
  it('autosaves an edit after a pause and keeps a failed save in memory with its error', async () => {
    vi.useFakeTimers();
    const off = P.watchDesignEdits();
    try {
      await projectOps.init();
      const a = await projectOps.newProject('A');
      docOps.addShape({ kind: 'ellipse' });
      expect(useCanvixSaveState.getState().documents[a]).toBeDefined();
      expect(P.canvixRefusal()).toBe('Wait for the Canvix document to finish saving before disabling the plugin.');
      await vi.advanceTimersByTimeAsync(500);
      expect(stored(`canvix.project.${a}`).pages[0].shapes).toHaveLength(1);
      expect(useCanvixSaveState.getState().documents[a]).toBeUndefined();
      expect(P.canvixRefusal()).toBeNull();

      current.failWrites = 'disk full';
      docOps.addShape({ kind: 'rect' });
      await vi.advanceTimersByTimeAsync(500);
      expect(useCanvixSaveState.getState().documents[a]?.error).toBe('disk full');
      expect(lastToast()).toMatchObject({ title: 'Canvix project was not saved', body: 'disk full. Your work is still in memory; use Retry save before closing the app.' });
      expect(P.canvixRefusal()).toBe('Canvix has unsaved work. Use Retry save in its project tabs before disabling the plugin.');
      expect(useCanvixDoc.getState().shapes).toHaveLength(2);

      current.failWrites = null;
      await P.saveNow();
      expect(stored(`canvix.project.${a}`).pages[0].shapes).toHaveLength(2);
      expect(useCanvixSaveState.getState().documents[a]).toBeUndefined();
    } finally {
      off();
      vi.useRealTimers();
    }
  });

  it('records a design edit in the activity log from the second save of a project on', async () => {
    vi.useFakeTimers();
    const off = P.watchDesignEdits();
    try {
      await projectOps.init();
      await projectOps.newProject('A');
      const activity = () => current.t.db.prepare("SELECT title, summary FROM activity_log WHERE kind = 'design.edit'").all();
      docOps.addShape({ kind: 'rect' });
      await vi.advanceTimersByTimeAsync(500);
      expect(activity()).toEqual([]);
      docOps.addShape({ kind: 'rect' });
      await vi.advanceTimersByTimeAsync(500);
      expect(activity()).toEqual([{ title: 'Page 1', summary: '2 layers' }]);
    } finally {
      off();
      vi.useRealTimers();
    }
  });

  it('shares one new design project among concurrent callers that need one', async () => {
    await projectOps.init();
    const [a, b] = await Promise.all([projectOps.ensureActive(), projectOps.ensureActive()]);
    expect(a).toBe(b);
    expect(names()).toEqual(['Untitled']);
    expect(await projectOps.ensureActive()).toBe(a);
  });

  it('lets a late save not clear a newer revision', async () => {
    await projectOps.init();
    const a = await projectOps.newProject('A');
    P.markChanged(a);
    const flushing = P.flushActive();
    const newer = P.markChanged(a);
    await flushing;
    expect(useCanvixSaveState.getState().documents[a]?.revision).toBe(newer);
  });
});
