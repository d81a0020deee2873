import { beforeEach, describe, expect, it, vi } from 'vitest';
import { openTestDb } from '../lib/db/testDb';

const current: { t: ReturnType<typeof openTestDb> | null } = { t: null };
vi.mock('../lib/transport', () => ({
  invoke: (cmd: string, args: Record<string, unknown>) => current.t!.invoke(cmd, args),
  listen: async () => () => {},
}));

const { seedFirstRun, getAppState, forgetStateReadsForTests } = await import('../lib/db');
const { BusyRegistry, KeyedBusy, editorBusy } = await import('../lib/busy');
const { EDITOR_BUSY_REASON } = await import('../lib/pageListeners');
const lib = await import('../lib/plugins');
const host = await import('./plugins');
const { commandRegistry } = await import('./commands');
const { commandForKey } = await import('./hotkeys');

const { pluginKernel, usePluginState, DisposalGroup, BUILTIN_PLUGIN_IDS } = lib;

const ctrl = (key: string) => ({ key, code: '', ctrlKey: true, metaKey: false, altKey: false, shiftKey: false });
const stored = () =>
  current.t!.db.prepare("SELECT value FROM app_state WHERE key = 'plugins.state'").all() as { value: string }[];

// Stand-ins for the five apps: each registers one command with a hotkey, as the real ones do.
let failActivation: string | null = null;
let failCleanup: string | null = null;
function registerFakes() {
  BUILTIN_PLUGIN_IDS.forEach((id, i) => {
    host.registerBuiltin({
      id,
      refusalReason: id === '@vorne/editor' ? () => editorBusy.reason() : undefined,
      activate: ({ pluginId, subscriptions }) => {
        if (failActivation === pluginId) throw new Error(`${pluginId} would not start`);
        subscriptions.add(() => {
          if (failCleanup === pluginId) throw new Error(`${pluginId} would not stop`);
        });
        subscriptions.add(
          commandRegistry.register({ id: `t.open${i}`, label: id, hotkey: `mod+${i + 1}`, run: () => id }, pluginId),
        );
      },
    });
  });
}

beforeEach(() => {
  current.t = openTestDb();
  forgetStateReadsForTests();
  pluginKernel.reset();
  editorBusy.clear();
  failActivation = null;
  failCleanup = null;
  usePluginState.setState({ hydrated: false, disabledIds: [], busyIds: [], error: null });
  registerFakes();
});

describe('identifiers', () => {
  it.each([
    ['@vorne/editor', true],
    ['@a.b_c-d/x.y', true],
    ['plain', true],
    ['a', true],
    ['a'.repeat(128), true],
    ['a'.repeat(129), false],
    ['@vorne', false],
    ['@/x', false],
    ['@Vorne/x', false],
    ['-lead', false],
    ['trail.', false],
    ['has space', false],
    ['', false],
  ])('plugin id %j valid: %s', (id, ok) => {
    if (ok) expect(lib.checkPluginId(id)).toBe(id);
    else expect(() => lib.checkPluginId(id)).toThrow(`invalid plugin id: ${id}`);
  });

  it.each([
    ['app.openArchives', true],
    ['command-center.event:stream', true],
    ['X', true],
    ['b'.repeat(128), true],
    ['b'.repeat(129), false],
    ['.lead', false],
    ['trail:', false],
    ['a/b', false],
    ['', false],
  ])('contribution id %j valid: %s', (id, ok) => {
    if (ok) expect(lib.checkContributionId(id)).toBe(id);
    else expect(() => lib.checkContributionId(id)).toThrow(`invalid contribution id: ${id}`);
  });
});

describe('disposal groups and the kernel', () => {
  it('disposes newest first, records failures and keeps going; late additions go at once', () => {
    const g = new DisposalGroup();
    const ran: string[] = [];
    g.add(() => ran.push('a'));
    g.add(() => {
      throw new Error('b broke');
    });
    g.add(() => ran.push('c'));
    expect(g.dispose().map(String)).toEqual(['Error: b broke']);
    expect(ran).toEqual(['c', 'a']);
    expect(g.dispose()).toHaveLength(1);
    g.add(() => ran.push('late'));
    expect(ran).toEqual(['c', 'a', 'late']);
    expect(g.disposed).toBe(true);
  });

  it('removes a deactivated plug-in\'s command and hotkey', () => {
    host.hydratePlugins({ version: 1, disabled: [] });
    expect(commandRegistry.ownerOf('t.open0')).toBe('@vorne/archives');
    expect(commandForKey(ctrl('1'), null, false)).toBe('t.open0');
    expect(() => pluginKernel.activate({ id: '@vorne/archives', activate: () => {} })).toThrow(
      'plugin already active: @vorne/archives',
    );
    expect(pluginKernel.deactivate('@vorne/archives')).toEqual([]);
    expect(commandRegistry.has('t.open0')).toBe(false);
    expect(commandForKey(ctrl('1'), null, false)).toBeNull();
    expect(pluginKernel.deactivate('@vorne/archives')).toEqual([]);
  });

  it('takes back what a failing activation registered and passes its error on', () => {
    const plugin = {
      id: '@x/broken',
      activate: ({ subscriptions }: { subscriptions: InstanceType<typeof DisposalGroup> }) => {
        subscriptions.add(commandRegistry.register({ id: 'x.cmd', label: 'x', run: () => 0 }, '@x/broken'));
        throw new Error('no luck');
      },
    };
    expect(() => pluginKernel.activate(plugin)).toThrow('no luck');
    expect(commandRegistry.has('x.cmd')).toBe(false);
    expect(pluginKernel.isActive('@x/broken')).toBe(false);
    expect(() => pluginKernel.activate({ id: 'Bad/Id', activate: () => {} })).toThrow('invalid plugin id: Bad/Id');
  });
});

describe('stored enablement', () => {
  it.each([
    [null, []],
    [['@vorne/tavrin'], []],
    [{ version: 2, disabled: ['@vorne/tavrin'] }, []],
    [{ version: 1, disabled: 'x' }, []],
    [{ version: 1, disabled: ['@vorne/tavrin', 7, '@vorne/kernel', '@other/x', '@vorne/archives', '@vorne/tavrin'] },
      ['@vorne/archives', '@vorne/tavrin']],
  ])('%j reads as disabled %j', (value, want) => {
    expect(lib.readPluginsState(value)).toEqual(want);
  });

  it('a first run starts with the Command Center and Tavrin off', async () => {
    expect(lib.isEnabled('@vorne/archives')).toBe(false);
    expect(await seedFirstRun()).toBe(true);
    host.hydratePlugins(await getAppState('plugins.state'));
    expect(BUILTIN_PLUGIN_IDS.filter(lib.isEnabled)).toEqual(['@vorne/archives', '@vorne/editor', '@vorne/canvix']);
    expect(pluginKernel.activePluginIds()).toEqual(['@vorne/archives', '@vorne/editor', '@vorne/canvix']);
    expect(await getAppState('onboarding.completed')).toBe(true);
  });
});

describe('switching a plug-in', () => {
  it('stores the sorted list and brings the activations in line', async () => {
    host.hydratePlugins({ version: 1, disabled: ['@vorne/tavrin'] });
    expect(await host.setEnabled('@vorne/canvix', false)).toBe(true);
    expect(JSON.parse(stored()[0].value)).toEqual({ version: 1, disabled: ['@vorne/canvix', '@vorne/tavrin'] });
    expect(commandRegistry.has('t.open2')).toBe(false);
    expect(await host.setEnabled('@vorne/tavrin', true)).toBe(true);
    expect(JSON.parse(stored()[0].value)).toEqual({ version: 1, disabled: ['@vorne/canvix'] });
    expect(commandRegistry.has('t.open4')).toBe(true);
    expect(usePluginState.getState()).toMatchObject({ busyIds: [], error: null });
  });

  it('keeps the switches another window on the profile stored since this one read the list', async () => {
    await seedFirstRun();
    host.hydratePlugins(await getAppState('plugins.state'));
    // The other window turns the Command Center on and Canvix off.
    current.t!.db
      .prepare("UPDATE app_state SET value = ? WHERE key = 'plugins.state'")
      .run(JSON.stringify({ version: 1, disabled: ['@vorne/canvix', '@vorne/tavrin'] }));
    expect(await host.setEnabled('@vorne/tavrin', true)).toBe(true);
    expect(JSON.parse(stored()[0].value)).toEqual({ version: 1, disabled: ['@vorne/canvix'] });
    expect(await host.setEnabled('@vorne/archives', false)).toBe(true);
    expect(JSON.parse(stored()[0].value)).toEqual({ version: 1, disabled: ['@vorne/archives', '@vorne/canvix'] });
  });

  it('refuses to disable a busy plug-in and changes nothing until the last hold ends', async () => {
    host.hydratePlugins({ version: 1, disabled: [] });
    const first = editorBusy.hold('ai-tool:1', EDITOR_BUSY_REASON);
    const second = editorBusy.hold('ai-tool:1', EDITOR_BUSY_REASON);
    expect(await host.setEnabled('@vorne/editor', false)).toBe(false);
    expect(usePluginState.getState()).toMatchObject({ disabledIds: [], busyIds: [], error: EDITOR_BUSY_REASON });
    expect(pluginKernel.isActive('@vorne/editor')).toBe(true);
    expect(stored()).toEqual([]);
    first();
    first();
    expect(await host.setEnabled('@vorne/editor', false)).toBe(false);
    second();
    expect(await host.setEnabled('@vorne/editor', true)).toBe(true);
    expect(await host.setEnabled('@vorne/editor', false)).toBe(true);
    expect(pluginKernel.isActive('@vorne/editor')).toBe(false);
  });

  it.each([
    ['before the stored state is applied', false, '@vorne/editor', 'Plugin state is still loading.'],
    ['an unknown plug-in', true, '@vorne/nope', 'Unknown plugin: @vorne/nope'],
  ])('refuses %s', async (_, hydrate, id, text) => {
    if (hydrate) host.hydratePlugins(null);
    expect(await host.setEnabled(id, false)).toBe(false);
    expect(usePluginState.getState().error).toBe(text);
    expect(host.refusalReason('@vorne/nope')).toBe('Unknown plugin.');
  });

  it('takes one change at a time', async () => {
    host.hydratePlugins(null);
    let finish!: () => void;
    const restore = host.setHostDeps({ store: () => new Promise<void>((r) => (finish = r)) });
    try {
      const first = host.setEnabled('@vorne/canvix', false);
      expect(host.pluginChangeRisks()).toEqual(['A plugin change is still in progress.']);
      expect(await host.setEnabled('@vorne/tavrin', false)).toBe(false);
      expect(usePluginState.getState().error).toBe('Wait for the current plugin change to finish.');
      finish();
      expect(await first).toBe(true);
      expect(usePluginState.getState().busyIds).toEqual([]);
    } finally {
      restore();
    }
  });

  it('rolls back to the old state when the write fails', async () => {
    host.hydratePlugins(null);
    current.t!.db.exec(`CREATE TRIGGER no_disable BEFORE INSERT ON app_state
      WHEN NEW.key = 'plugins.state' AND NEW.value LIKE '%canvix%'
      BEGIN SELECT RAISE(ABORT, 'database is locked'); END`);
    const log = vi.fn();
    const restore = host.setHostDeps({ log });
    try {
      expect(await host.setEnabled('@vorne/canvix', false)).toBe(false);
    } finally {
      restore();
    }
    expect(usePluginState.getState()).toMatchObject({ disabledIds: [], busyIds: [], error: 'database is locked' });
    expect(pluginKernel.isActive('@vorne/canvix')).toBe(true);
    expect(commandRegistry.has('t.open2')).toBe(true);
    expect(JSON.parse(stored()[0].value)).toEqual({ version: 1, disabled: [] });
    expect(log).toHaveBeenCalledWith('plugin enablement update failed', 'database is locked');
  });

  it('rolls back when enabling an app whose activation throws', async () => {
    host.hydratePlugins({ version: 1, disabled: ['@vorne/tavrin'] });
    failActivation = '@vorne/tavrin';
    const restore = host.setHostDeps({ log: () => {} });
    try {
      expect(await host.setEnabled('@vorne/tavrin', true)).toBe(false);
    } finally {
      restore();
    }
    expect(usePluginState.getState()).toMatchObject({
      disabledIds: ['@vorne/tavrin'], error: '@vorne/tavrin would not start',
    });
    expect(lib.isEnabled('@vorne/tavrin')).toBe(false);
    expect(JSON.parse(stored()[0].value)).toEqual({ version: 1, disabled: ['@vorne/tavrin'] });
  });

  it('treats a deactivation that reports failures as a failed switch', async () => {
    const restore = host.setHostDeps({ log: () => {} });
    try {
      host.hydratePlugins(null);
      failCleanup = '@vorne/canvix';
      expect(await host.setEnabled('@vorne/canvix', false)).toBe(false);
      expect(usePluginState.getState()).toMatchObject({ disabledIds: [], error: 'Plugin cleanup reported an error.' });
      expect(pluginKernel.isActive('@vorne/canvix')).toBe(true);
      expect(commandRegistry.has('t.open2')).toBe(true);

      // At start-up the same failure is reported, and a broken app keeps no other app away.
      failActivation = '@vorne/archives';
      host.hydratePlugins({ version: 1, disabled: ['@vorne/canvix'] });
      expect(usePluginState.getState()).toMatchObject({
        hydrated: true, error: 'One or more plugins did not deactivate cleanly.',
      });
      expect(commandRegistry.has('t.open2')).toBe(false);
      pluginKernel.reset();
      host.hydratePlugins(null);
      expect(usePluginState.getState().error).toBe('@vorne/archives would not start');
      expect(pluginKernel.activePluginIds()).toEqual(['@vorne/editor', '@vorne/canvix', '@vorne/command-center', '@vorne/tavrin']);
    } finally {
      restore();
    }
  });

  it('says so when the rollback itself fails', async () => {
    host.hydratePlugins(null);
    const restore = host.setHostDeps({ log: () => {}, store: () => Promise.reject(new Error('disk full')) });
    try {
      expect(await host.setEnabled('@vorne/archives', false)).toBe(false);
    } finally {
      restore();
    }
    expect(usePluginState.getState().error).toBe('disk full Runtime recovery failed; restart Vorne Davaduru.');
    expect(pluginKernel.isActive('@vorne/archives')).toBe(true);
  });
});

describe('busy registries', () => {
  it('counts holds per key and answers the oldest reason', async () => {
    const r = new BusyRegistry();
    const a = r.hold('a', 'first a');
    r.hold('b', 'b');
    r.hold('a', 'newer a');
    expect(r.reason()).toBe('newer a');
    a();
    expect(r.isBusy('a')).toBe(true);
    r.set('a', false, '');
    expect(r.reason()).toBe('b');
    await expect(r.run('c', 'c', () => Promise.reject(new Error('x')))).rejects.toThrow('x');
    expect(r.isBusy('c')).toBe(false);

    const k = new KeyedBusy();
    let inside: string | null = null;
    await k.run('tag', 'tagging', () => (inside = k.reason()));
    expect([inside, k.isBusy()]).toEqual(['tagging', false]);
  });

  it('words a plug-in\'s reason for the quit question', () => {
    host.hydratePlugins(null);
    const off = editorBusy.hold('file-save:/a', 'Wait for Vorne to finish saving files before disabling the plugin.');
    expect(host.pluginBusyRisks()).toEqual(['Wait for Vorne to finish saving files before quitting.']);
    off();
    expect(host.pluginBusyRisks()).toEqual([]);
  });

  it('names every reason an app has for the quit question, not only its first', () => {
    host.hydratePlugins(null);
    host.registerBuiltin({
      id: '@vorne/editor',
      refusalReason: () => 'Close every Vorne terminal and interactive agent session before disabling the plugin.',
      refusalReasons: () => [
        'Close every Vorne terminal and interactive agent session before disabling the plugin.',
        'Accept or reject every pending Vorne file change before disabling the plugin.',
      ],
      activate: () => {},
    });
    expect(host.pluginBusyRisks()).toEqual([
      'Close every Vorne terminal and interactive agent session before quitting.',
      'Accept or reject every pending Vorne file change before quitting.',
    ]);
    registerFakes();
  });
});
