import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const db = vi.hoisted(() => ({
  projects: [] as Record<string, unknown>[],
  tree: null as unknown,
}));
vi.mock('../../lib/db/projects', () => ({
  listProjects: async () => db.projects,
  recentActivity: async () => [],
}));
vi.mock('../../lib/commands.generated', () => ({
  nativeCommands: { readDirTree: async () => db.tree },
}));

import { appRegistry } from '../appRegistry';
import { addSnapshotPart } from '../contextSnapshot';
import { fileItems, projectItems, threadMessages } from './sources';

const editor = {
  id: 'vorne', name: 'Vorne', order: 1, component: () => null, accent: '#fff', menuNames: [],
  window: { title: 'V', subtitle: '', defaultSize: { w: 1, h: 1 } }, dock: { glyph: 'V', background: '', foreground: '' },
  spotlight: { description: 'code editor' },
};

describe('spotlight sources of the code editor', () => {
  const offs: (() => void)[] = [];
  beforeEach(() => {
    db.projects = [{ id: 'P1', name: 'one', root_path: '/one' }, { id: 'P2', name: 'two', root_path: '/two' }];
    db.tree = { name: 'one', path: '/one', is_dir: true, children: [{ name: 'a.ts', path: '/one/a.ts', is_dir: false }] };
    offs.push(addSnapshotPart({ build: () => ({ active_project: { id: 'P1', name: 'one', root_path: '/one' } }), subscribe: () => () => {} }));
  });
  afterEach(() => offs.splice(0).forEach((off) => off()));

  it('list other projects and the active project’s files only while the editor is registered', async () => {
    expect([await projectItems(), await fileItems()]).toEqual([[], []]);
    offs.push(appRegistry.register('@vorne/editor', editor));
    expect((await projectItems()).map((i) => [i.label, i.hint])).toEqual([['Switch to two', '/two']]);
    expect((await fileItems()).map((i) => [i.label, i.hint])).toEqual([['a.ts', 'a.ts']]);
  });

  it('give no files when the tree cannot be read, and log it', async () => {
    offs.push(appRegistry.register('@vorne/editor', editor));
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    db.tree = Promise.reject(new Error('gone'));
    expect(await fileItems()).toEqual([]);
    expect(log.mock.calls[0][0]).toBe('[vorne] spotlight readDirTree failed');
    log.mockRestore();
  });
});

describe('restored chats', () => {
  it('keep user and assistant messages with text, with their ids or new ones', () => {
    const msgs = threadMessages(JSON.stringify([
      { id: 'a', role: 'user', content: 'hi' },
      { role: 'assistant', content: [{ type: 'text', text: 'hel' }, { type: 'text', text: 'lo' }] },
      { id: 'c', role: 'system', content: 'x' },
      { id: 'd', role: 'assistant', content: '' },
    ]));
    expect(msgs.map((m) => [m.role, m.content])).toEqual([['user', 'hi'], ['assistant', 'hello']]);
    expect(msgs[0].id).toBe('a');
    expect(msgs[1].id).toMatch(/^[0-9A-Z]{26}$/);
    expect(threadMessages('{not json')).toEqual([]);
  });
});
