import { afterEach, describe, expect, it } from 'vitest';
import { appRegistry } from '../appRegistry';
import { commandRegistry } from '../commands';
import {
  communityActions, deactivateCommunity, hydrateCommunity, privilegedRequests, reportRuntimeFailure, safeModeNotice, setCommunityDeps,
  useCommunityPlugins,
  pluginGlyph,
} from './store';
import { fnv1a } from './hash';
import type { InstalledRecord } from './resolve';
import { useToasts } from '../toasts';

const manifest = (id: string, extra: Record<string, unknown> = {}) => ({
  id, name: id.toUpperCase(), version: '1.0.0', apiVersion: '1', engines: { vorne: '^0.1.0' }, publisher: 'P',
  entrypoints: { ui: 'index.html' }, contributes: { apps: [{ id: 'main', name: `${id} app` }] }, permissions: [], ...extra,
});
const record = (m: Record<string, unknown>, over: Partial<InstalledRecord> = {}): InstalledRecord => ({
  manifest: m, enabled: true, quarantined: false, quarantineReason: null, grantedPermissions: [], fingerprint: 'f'.repeat(64),
  installedAt: 1, ...over,
});

function fake(installed: InstalledRecord[], safe = false) {
  const calls: [string, unknown][] = [];
  const timers: (() => void)[] = [];
  const restore = setCommunityDeps({
    invoke: async <T,>(command: string, args?: Record<string, unknown>) => {
      calls.push([command, args]);
      if (command === 'plugin_boot_status') return { active: safe, pluginIds: [], reason: safe ? 'held' : null } as T;
      if (command === 'plugin_list_installed') return installed as T;
      return null as T;
    },
    enabledBuiltins: () => ['@vorne/editor'],
    setTimer: (fn) => timers.push(fn),
    clearTimer: () => {},
  });
  return { calls, timers, restore };
}

let restore = () => {};
afterEach(() => {
  for (const r of useCommunityPlugins.getState().installed) deactivateCommunity((r.manifest as { id: string }).id);
  useCommunityPlugins.setState({ hydrated: false, installed: [], activationIssues: {}, busyIds: [], error: null,
    safeMode: { active: false, pluginIds: [], reason: null } });
  restore();
});

describe('community store', () => {
  it('hydrates: begins the start, registers apps and commands in order, reports ready later', async () => {
    const f = fake([record(manifest('b', { dependencies: { a: '^1.0.0' } })), record(manifest('a'))]);
    restore = f.restore;
    expect(await hydrateCommunity()).toBe(true);
    expect(f.calls.find(([c]) => c === 'plugin_runtime_begin')?.[1]).toEqual({ pluginIds: ['a', 'b'] });
    const app = appRegistry.get(`community:${fnv1a('a')}:main`);
    expect(app).toMatchObject({ name: 'a app', order: 1000, menuNames: ['Plugin', 'View', 'Window'],
      spotlight: { description: 'Community plugin · P' }, window: { title: 'A APP', subtitle: 'sandboxed plugin' } });
    expect(commandRegistry.get(`plugin.open.${fnv1a('a')}.main`)?.label).toBe('Open a app');
    expect(f.calls.some(([c]) => c === 'plugin_runtime_ready')).toBe(false);
    f.timers.forEach((t) => t());
    expect(f.calls.some(([c]) => c === 'plugin_runtime_ready')).toBe(true);
    expect(useCommunityPlugins.getState().hydrated).toBe(true);
  });

  it.each([
    [{ active: true, pluginIds: ['a', 'b'], reason: 'Vorne did not finish the previous community plugin startup.' },
      'Vorne did not finish the previous community plugin startup. Held: a, b.'],
    [{ active: true, pluginIds: ['a'], reason: 'The desktop stopped answering while these community plugins ran: a.' },
      'The desktop stopped answering while these community plugins ran: a.'],
    [{ active: true, pluginIds: [], reason: null }, 'Community plugins were not started.'],
  ])('the safe-mode notice gives the reason and names the held plug-ins (%#)', (status, text) => {
    expect(safeModeNotice(status)).toBe(text);
  });

  it('keeps everything stopped in safe mode', async () => {
    const f = fake([record(manifest('a'))], true);
    restore = f.restore;
    await hydrateCommunity();
    expect(appRegistry.get(`community:${fnv1a('a')}:main`)).toBeUndefined();
    expect(f.calls.some(([c]) => c === 'plugin_runtime_begin')).toBe(false);
    // The notice outlasts a slow start: it is not on a timer.
    const notice = useToasts.getState().visible.find((t) => t.title === 'Community safe mode');
    expect(notice).toMatchObject({ kind: 'warning', body: 'held', durationMs: 0 });
  });

  it('quarantines a plug-in whose activation fails, and one reported failed', async () => {
    const f = fake([record(manifest('bad')), record(manifest('ok'))]);
    restore = f.restore;
    // Its app id is taken already, so registering its app fails.
    appRegistry.register('@vorne/kernel', { ...appRegistry.list()[0], id: `community:${fnv1a('bad')}:main` } as never);
    await hydrateCommunity();
    const quarantine = f.calls.find(([c]) => c === 'plugin_quarantine');
    expect(quarantine?.[1]).toMatchObject({ pluginId: 'bad' });
    expect(useCommunityPlugins.getState().installed.find((r) => (r.manifest as { id: string }).id === 'bad'))
      .toMatchObject({ enabled: false, quarantined: true });
    appRegistry.removeOwner('@vorne/kernel');

    await reportRuntimeFailure('ok', 'Runtime error: boom');
    expect(appRegistry.get(`community:${fnv1a('ok')}:main`)).toBeUndefined();
    expect(f.calls.at(-1)).toEqual(['plugin_quarantine', { pluginId: 'ok', reason: 'Runtime error: boom' }]);
    expect(useCommunityPlugins.getState().activationIssues.ok).toBe('Runtime error: boom');
  });

  it('refuses a change during another and a disable while requests are in flight', async () => {
    const f = fake([record(manifest('a'))]);
    restore = f.restore;
    await hydrateCommunity();
    useCommunityPlugins.setState({ busyIds: ['x'] });
    expect(await communityActions.setEnabled('a', false)).toBe(false);
    expect(useCommunityPlugins.getState().error).toBe('Wait for the current plugin change to finish.');
    useCommunityPlugins.setState({ busyIds: [] });
    privilegedRequests.take('a');
    privilegedRequests.take('a');
    expect(await communityActions.setEnabled('a', false)).toBe(false);
    expect(useCommunityPlugins.getState().error).toBe('Wait for 2 privileged plugin requests to finish before disabling it.');
    privilegedRequests.give('a');
    privilegedRequests.give('a');
    expect(await communityActions.setEnabled('a', false)).toBe(true);
    expect(appRegistry.get(`community:${fnv1a('a')}:main`)).toBeUndefined();
    expect(await communityActions.setEnabled('nobody', true)).toBe(false);
    expect(useCommunityPlugins.getState().error).toBe('Unknown community plugin: nobody');
  });

  it('a package installed or removed answers true when only the runtime refresh after it fails', async () => {
    const f = fake([record(manifest('a'))]);
    restore = f.restore;
    await hydrateCommunity();
    const restoreBegin = setCommunityDeps({
      invoke: async <T,>(command: string) => {
        if (command === 'plugin_runtime_begin') throw 'marker write failed';
        return (command === 'plugin_install_directory' ? record(manifest('b')) : null) as T;
      },
    });
    try {
      expect(await communityActions.install('/p/b.vorne-plugin', { manifest: { id: 'b', permissions: [] }, fingerprint: 'f' })).toBe(true);
      expect(useCommunityPlugins.getState().error).toBe('Package installed, but activation failed: marker write failed');
      expect(await communityActions.remove('a')).toBe(true);
      expect(useCommunityPlugins.getState().error).toBe('Package removed, but runtime refresh failed: marker write failed');
      expect(useCommunityPlugins.getState().installed.map((r) => (r.manifest as { id: string }).id)).toEqual(['b']);
      expect(useCommunityPlugins.getState().busyIds).toEqual([]);
    } finally {
      restoreBegin();
    }
  });
});

describe('plug-in dock tiles', () => {
  it.each([
    ['Tide Notes', 'TN'],
    ['tide tables and charts', 'TT'],
    ['Leaky', 'LE'],
    ['Ünï Cöde', 'ÜC'],
    ['  --  ', '⬡'],
  ])('%j shows %j', (name, glyph) => expect(pluginGlyph(name)).toBe(glyph));
});
