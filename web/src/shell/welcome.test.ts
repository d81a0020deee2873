import { beforeEach, describe, expect, it, vi } from 'vitest';
import { openTestDb } from '../lib/db/testDb';

const current: { t: ReturnType<typeof openTestDb> | null } = { t: null };
vi.mock('../lib/transport', () => ({
  invoke: async (cmd: string, args: Record<string, unknown>) => current.t!.invoke(cmd, args),
  listen: async () => () => {},
  transportKind: () => 'http',
}));

const { loadRecentProjects } = await import('./welcomeStats');

beforeEach(() => {
  current.t = openTestDb();
});

describe('the welcome card\'s projects', () => {
  it('offers the four most recently opened besides the active one', async () => {
    const add = current.t!.db.prepare('INSERT INTO projects (id, name, root_path, last_opened_at) VALUES (?, ?, ?, ?)');
    for (let i = 1; i <= 6; i++) add.run(`p${i}`, `project ${i}`, `/work/p${i}`, i * 1000);
    expect((await loadRecentProjects('p5')).map((p) => p.name)).toEqual(['project 6', 'project 4', 'project 3', 'project 2']);
    expect((await loadRecentProjects(null)).map((p) => p.id)).toEqual(['p6', 'p5', 'p4', 'p3']);
    expect(await loadRecentProjects('p5', 1)).toEqual([{ id: 'p6', name: 'project 6', root_path: '/work/p6' }]);
  });
});
