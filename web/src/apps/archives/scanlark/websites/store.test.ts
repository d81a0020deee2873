import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { openTestDb } from '../../../../lib/db/testDb';

// The database is a real migrated SQLite file; the rip commands are a stand-in that writes rows
// the way the pipeline does and records every call.
const current: { t: ReturnType<typeof openTestDb> | null } = { t: null };
const calls: [string, Record<string, unknown>][] = [];
const failing: Record<string, string> = {};
const existing = new Set<string>();
let designReply = '{"title":"T"}';
// While `on`, a read of the database answers what it read only when the test releases it.
const held: { on: boolean; waiting: (() => void)[] } = { on: false, waiting: [] };

const row = (id: string, status: string, over: Record<string, unknown> = {}) => ({
  id, url: `https://${id}.example/`, hostname: `${id}.example`, status, phase: 'building', project_path: `/clones/${id}`,
  log: '', created_at: 1, updated_at: 1, ...over,
});
const insert = (r: Record<string, unknown>) => {
  const keys = Object.keys(r);
  current.t!.db.prepare(`INSERT INTO scanlark_websites (${keys.join(',')}) VALUES (${keys.map(() => '?').join(',')})`).run(...keys.map((k) => r[k]));
};

vi.mock('../../../../lib/transport', () => ({
  invoke: async (cmd: string, args: Record<string, unknown>) => {
    if (!cmd.startsWith('scanlark_website') && cmd !== 'path_exists') {
      const answer = await current.t!.invoke(cmd, args);
      if (held.on && cmd === 'plugin:sql|select') await new Promise<void>((r) => held.waiting.push(r));
      return answer;
    }
    calls.push([cmd, args]);
    if (failing[cmd]) throw new Error(failing[cmd]);
    switch (cmd) {
      case 'path_exists': return existing.has(args.path as string);
      case 'scanlark_website_rip': insert(row('new', 'running', { updated_at: 9 })); return 'new';
      case 'scanlark_website_delete': current.t!.db.prepare('DELETE FROM scanlark_websites WHERE id = ?').run(args.id); return null;
      case 'scanlark_website_extract_design': return designReply;
      default: return null;
    }
  },
  listen: async () => () => {},
  transportKind: () => 'http',
}));

const { archivesBusy } = await import('../../../../lib/busy');
const { useProviders } = await import('../../../../shell/providers');
const { useToasts } = await import('../../../../shell/toasts');
const { appRegistry } = await import('../../../../shell/appRegistry');
const { provideCloneWorkspace } = await import('../../../../shell/cloneWorkspace');
const { useWindows } = await import('../../../../shell/windows');
const { useScanlarkWebsites } = await import('./store');

const st = () => useScanlarkWebsites.getState();
const toasts = () => [...useToasts.getState().history].reverse().map((t) => [t.kind, t.title, t.body ?? null]);
const dbRows = () => current.t!.db.prepare('SELECT id, status FROM scanlark_websites ORDER BY id').all();

beforeEach(() => {
  current.t = openTestDb();
  calls.length = 0;
  existing.clear();
  for (const k of Object.keys(failing)) delete failing[k];
  useToasts.setState({ visible: [], queued: [], history: [] });
  useScanlarkWebsites.setState({ rips: [], loaded: false, extracting: new Set() });
  useProviders.setState({
    providers: [{ id: 'claude', kind: 'anthropic', name: 'Claude', enabled: true, models: [{ id: 'sonnet' }] }] as never,
  });
});
afterEach(() => {
  archivesBusy.clear();
  vi.useRealTimers();
});

describe('rips', () => {
  it('starts a rip with the normalised URL and model, and refuses bad input before any call', async () => {
    insert(row('old', 'done'));
    await st().load();
    await st().rip('not a url', 'sonnet');
    await st().rip('www.Example.com/page', '');
    await st().rip('www.Example.com/page', 'sonnet');
    expect(calls).toEqual([['scanlark_website_rip', { url: 'https://www.example.com/page', model: 'provider:claude/sonnet' }]]);
    expect(st().rips.map((r) => r.id)).toEqual(['new', 'old']);
    expect(toasts()).toEqual([
      ['error', 'Enter a valid URL', null],
      ['error', 'Rip failed to start: Error: Choose a website agent model.', null],
    ]);
    expect(archivesBusy.isBusy()).toBe(true);
    await st().rip('other.example', 'sonnet');
    expect(toasts()[2]).toEqual(['info', 'A rip is already running — it\'ll need to finish first.', null]);
    expect(calls).toHaveLength(1);
  });

  it('reports failing commands and keeps the list as the database has it', async () => {
    insert(row('a', 'paused'));
    insert(row('b', 'done'));
    await st().load();
    Object.assign(failing, { scanlark_website_rip: 'agent missing', scanlark_website_cancel: 'gone', scanlark_website_continue: 'no session', scanlark_website_delete: 'busy' });
    await st().rip('x.example', 'sonnet');
    await st().cancel('a');
    await st().continueRip('a');
    expect(await st().remove('b')).toBe(false);
    expect(toasts()).toEqual([
      ['error', 'Rip failed to start: Error: agent missing', null],
      ['error', 'Website agent was not stopped', 'gone'],
      ['error', 'Website agent could not continue', 'no session'],
      ['error', 'Website project was not deleted', 'busy'],
    ]);
    expect(st().rips.map((r) => r.id).sort()).toEqual(['a', 'b']);
    delete failing.scanlark_website_delete;
    expect(await st().remove('b')).toBe(true);
    expect(st().rips.map((r) => r.id)).toEqual(['a']);
    expect(dbRows()).toEqual([{ id: 'a', status: 'paused' }]);
  });
});

describe('applyEvent', () => {
  it('keeps terminal statuses, old phases and absent fields; appends log lines', async () => {
    insert(row('r', 'running', { thumbnail_path: '/t.png', session_id: 's1' }));
    await st().load();
    st().applyEvent({ id: 'r', status: 'running', phase: '', logDelta: '▸ Write page.tsx', thumbnailPath: null, sessionId: null });
    st().applyEvent({ id: 'r', status: 'running', phase: 'qa', logDelta: '', sessionId: 's2' });
    st().applyEvent({ id: 'r', status: 'cancelled', phase: 'qa', logDelta: '✗ stopped' });
    st().applyEvent({ id: 'r', status: 'running', phase: 'assembly' });
    const r = st().rips[0];
    expect([r.status, r.phase, r.log, r.thumbnail_path, r.session_id]).toEqual(['cancelled', 'assembly', '▸ Write page.tsx\n✗ stopped\n', '/t.png', 's2']);
    expect(archivesBusy.isBusy()).toBe(false);
  });

  it('a read that answers late or out of order loses no log line and brings back no older state', async () => {
    insert(row('r', 'running'));
    await st().load();
    const heldRead = async (): Promise<[Promise<void>, () => void]> => {
      held.on = true;
      const done = st().load();
      await vi.waitFor(() => expect(held.waiting.length).toBe(1));
      held.on = false;
      return [done, held.waiting.pop()!];
    };
    // Read before the line was stored, answered after its event.
    const [late, release] = await heldRead();
    current.t!.db.prepare("UPDATE scanlark_websites SET log = 'Waiting on the browser.\n' WHERE id = 'r'").run();
    st().applyEvent({ id: 'r', status: 'running', phase: 'recon', logDelta: 'Waiting on the browser.' });
    release();
    await late;
    expect(st().rips[0].log).toBe('Waiting on the browser.\n');
    // A newer read answers first: the older answer that follows is not taken.
    const [older, releaseOlder] = await heldRead();
    current.t!.db.prepare("UPDATE scanlark_websites SET status = 'cancelled' WHERE id = 'r'").run();
    await st().load();
    releaseOlder();
    await older;
    expect([st().rips[0].status, st().rips[0].log]).toEqual(['cancelled', 'Waiting on the browser.\n']);
  });

  it('reloads for an unknown rip and still shows the done and error toasts', async () => {
    await st().load();
    insert(row('late', 'done'));
    st().applyEvent({ id: 'late', status: 'done', phase: 'done' });
    st().applyEvent({ id: 'ghost', status: 'error', phase: '' });
    await vi.waitFor(() => expect(st().rips.map((r) => r.id)).toEqual(['late']));
    expect(toasts()).toEqual([['success', 'Website clone finished', null], ['error', 'Website rip failed', null]]);
  });

  it('a failure carries its reason to the toast, the log and the card', async () => {
    insert(row('r', 'running'));
    await st().load();
    st().applyEvent({ id: 'r', status: 'error', phase: '', logDelta: '✗ getaddrinfo: no network' });
    expect(toasts()).toEqual([['error', 'Website rip failed', 'getaddrinfo: no network']]);
    expect(st().rips[0]).toMatchObject({ status: 'error', error: 'getaddrinfo: no network' });
    expect(st().rips[0].log.endsWith('✗ getaddrinfo: no network\n')).toBe(true);
  });
});

describe('extractDesign', () => {
  it('stores the reply, runs once per rip at a time, and reports failures', async () => {
    insert(row('d', 'done'));
    await st().load();
    const first = st().extractDesign('d', 'sonnet');
    const second = st().extractDesign('d', 'sonnet');
    expect(st().extracting.has('d')).toBe(true);
    expect(archivesBusy.isBusy()).toBe(true);
    await Promise.all([first, second]);
    expect(calls.filter((c) => c[0] === 'scanlark_website_extract_design')).toEqual([['scanlark_website_extract_design', { id: 'd', model: 'provider:claude/sonnet' }]]);
    expect(st().rips[0].design_json).toBe('{"title":"T"}');
    expect(st().rips[0].design_at).toBeGreaterThan(0);
    failing.scanlark_website_extract_design = 'model said no';
    await st().extractDesign('d', 'sonnet');
    expect(toasts()).toEqual([['success', 'Design MD ready', null], ['error', 'Extract failed: Error: model said no', null]]);
    expect(st().extracting.size).toBe(0);
    expect(archivesBusy.isBusy()).toBe(false);
  });
});

describe('openInVorne', () => {
  it.each([
    [['/clones/o/src/app/page.tsx', '/clones/o/README.md'], ['file', '/clones/o/src/app/page.tsx', 'page.tsx']],
    [['/clones/o/README.md', '/clones/o/package.json'], ['file', '/clones/o/README.md', 'README.md']],
    [['/clones/o/package.json'], ['file', '/clones/o/package.json', 'package.json']],
    [[], null],
  ])('with %j opens the first start file, the dev server and the preview, then reloads twice', async (files, file) => {
    for (const f of files) existing.add(f);
    insert(row('o', 'done'));
    await st().load();
    const steps: unknown[][] = [];
    const unregister = appRegistry.register('test', { id: 'vorne', name: 'Vorne', order: 1, component: () => null, accent: '#fff', menuNames: [] } as never);
    const unprovide = provideCloneWorkspace({
      openProject: async (p) => void steps.push(['project', p]),
      resetLayout: () => void steps.push(['reset']),
      openFile: (p, l) => void steps.push(['file', p, l]),
      openTerminal: (id, cmd, l) => void steps.push(['terminal', id, cmd, l]),
      showWebPreview: (u) => void steps.push(['preview', u]),
      reloadPreview: () => void steps.push(['reload']),
    });
    const openApp = vi.spyOn(useWindows.getState(), 'openApp').mockImplementation(() => '');
    vi.useFakeTimers();
    try {
      await st().openInVorne('o');
      expect(steps).toEqual([['project', '/clones/o']]);
      await vi.advanceTimersByTimeAsync(300);
      const port = 4411;
      expect(steps.slice(1)).toEqual([['reset'], ...(file ? [file] : []), ['terminal', 'webdev-o', `npm run dev -- -p ${port}`, 'dev server'], ['preview', `http://localhost:${port}`]]);
      await vi.advanceTimersByTimeAsync(6700);
      expect(steps.filter((s) => s[0] === 'reload')).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(7000);
      expect(steps.filter((s) => s[0] === 'reload')).toHaveLength(2);
      expect(openApp).toHaveBeenCalledWith('vorne');
      expect(toasts()).toEqual([['info', 'Starting the clone\'s dev server — the preview will go live shortly.', null]]);
    } finally {
      unregister();
      unprovide();
      openApp.mockRestore();
    }
  });

  it('asks for the editor plug-in when the editor is not there', async () => {
    insert(row('o', 'done'));
    await st().load();
    await st().openInVorne('o');
    expect(toasts()).toEqual([['warning', 'Enable the Vorne editor plugin to open this clone', null]]);
  });
});

it('holds the busy key under its own name', async () => {
  insert(row('q', 'queued'));
  await st().load();
  expect(archivesBusy.reason()).toBe('Stop or finish Scanlark website work before disabling the plugin.');
});
