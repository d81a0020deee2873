import { afterEach, describe, expect, it } from 'vitest';
import { usePluginState } from '../../lib/plugins';
import type { InstalledRecord } from '../community/resolve';
import { useCommunityPlugins } from '../community/store';
import {
  formatPackageSize, installFromFolder, installQuestion, meterText, packageState, type InstallFlowDeps, type PackageInspection,
} from './pluginManager';

const record = (id: string, over: Partial<InstalledRecord> = {}): InstalledRecord => ({
  manifest: { id, name: id, version: '1.0.0', apiVersion: '1', engines: { vorne: '^0.1.0' }, publisher: 'Acme', permissions: [] },
  enabled: true, quarantined: false, quarantineReason: null, grantedPermissions: [], fingerprint: 'f'.repeat(64), installedAt: 1,
  ...over,
});

const inspection = (permissions: string[], over: Partial<PackageInspection> = {}): PackageInspection => ({
  manifest: { id: 'acme-notes', name: 'Acme Notes', version: '1.0.0', apiVersion: '1', engines: { vorne: '^0.1.0' },
    publisher: 'Acme', permissions } as PackageInspection['manifest'],
  fingerprint: 'a'.repeat(64), fileCount: 3, totalBytes: 1025, ...over,
});

afterEach(() => {
  useCommunityPlugins.setState({ installed: [], busyIds: [], error: null });
  usePluginState.setState({ busyIds: [], error: null });
});

describe('plug-in manager texts', () => {
  it.each([
    [0, '0 B'], [1023, '1023 B'], [1024, '1 KiB'], [1025, '2 KiB'], [1048575, '1024 KiB'], [1048576, '1.0 MiB'],
    [1572864, '1.5 MiB'], [10 * 1048576 + 1, '10.0 MiB'],
  ])('a package of %i bytes is %s', (bytes, text) => {
    expect(formatPackageSize(bytes)).toBe(text);
  });

  it('counts enabled built-ins and running packages over all, as two digits', () => {
    const installed = [record('a'), record('b', { enabled: false }), record('c', { enabled: false, quarantined: true })];
    expect(meterText([], installed)).toBe('06/08 live');
    expect(meterText([], installed, true)).toBe('05/08 live');  // safe mode holds every package
    expect(meterText(['@vorne/tavrin', '@vorne/command-center'], [])).toBe('03/05 live');
  });

  it('asks before an install, naming size, files and every capability', () => {
    const q = installQuestion(inspection(['storage.plugin', 'network:https://a.example']), undefined);
    expect(q.title).toBe('Install Acme Notes?');
    expect(q.confirmLabel).toBe('Install plugin');
    expect(q.body).toBe([
      'Acme · v1.0.0 · 3 files · 2 KiB', '', 'Requested capabilities:', '• Private plugin storage',
      '• Network · https://a.example', '',
      'Community code runs in an opaque sandbox. Every privileged request is checked again by the native broker.',
    ].join('\n'));
    expect(installQuestion(inspection([]), undefined).body).toContain('Requested capabilities:\n• No privileged capabilities requested\n\n');
  });

  it('an update names only the capabilities not granted before', () => {
    const before = record('acme-notes', { grantedPermissions: ['workspace.read'] });
    const q = installQuestion(inspection(['workspace.read', 'workspace.write', 'notifications']), before);
    expect(q.title).toBe('Update Acme Notes?');
    expect(q.confirmLabel).toBe('Approve update');
    expect(q.body).toContain('\n\nNew in this update: Write approved workspaces, Show notifications\n\nCommunity code');
    expect(installQuestion(inspection(['workspace.read']), before).body).not.toContain('New in this update');
  });

  it.each([
    ['running', record('a'), null, false, 'Active'],
    ['switched off', record('a', { enabled: false }), null, false, 'Disabled'],
    ['held by an issue', record('a'), 'Required dependency b is missing or disabled.', false, 'Held'],
    ['held by safe mode', record('a'), null, true, 'Held'],
    ['off in safe mode', record('a', { enabled: false }), null, true, 'Disabled'],
  ])('a package %s is %s', (_what, r, issue, safe, state) => {
    expect(packageState(r, issue, { active: safe, pluginIds: [], reason: null })).toBe(state);
  });
});

describe('installing from a folder', () => {
  const flow = (over: Partial<InstallFlowDeps>) => {
    const installs: string[] = [];
    const asked: string[] = [];
    const deps: InstallFlowDeps = {
      pickFolder: async () => '/tmp/acme.vorne-plugin',
      inspect: async () => inspection(['storage.plugin']),
      confirm: async (q) => (asked.push(q.title), true),
      install: async (folder) => (installs.push(folder), true),
      ...over,
    };
    return { deps, installs, asked };
  };

  it('installs the inspected package once confirmed, and ends the inspection before asking', async () => {
    const events: string[] = [];
    const f = flow({ confirm: async () => (events.push('asked'), true) });
    expect(await installFromFolder(() => events.push('inspected'), f.deps)).toBe(true);
    expect(events).toEqual(['inspected', 'asked']);
    expect(f.installs).toEqual(['/tmp/acme.vorne-plugin']);
  });

  it.each([
    ['a cancelled picker', { pickFolder: async () => null }, null],
    ['a declined question', { confirm: async () => false }, null],
    ['a folder the native scan refuses', { inspect: async () => { throw 'plugin package is missing vorne-plugin.json: No such file or directory'; } },
      'plugin package is missing vorne-plugin.json: No such file or directory'],
    ['a manifest the check refuses', { inspect: async () => ({ ...inspection([]), manifest: { ...inspection([]).manifest, apiVersion: '2', extra: 1 } }) },
      'manifest.extra is not supported\nmanifest.apiVersion must be 1'],
  ] as [string, Partial<InstallFlowDeps>, string | null][])('%s installs nothing', async (_what, over, error) => {
    const f = flow(over);
    let inspected = 0;
    expect(await installFromFolder(() => inspected++, f.deps)).toBe(false);
    expect(inspected).toBe(1);
    expect(f.installs).toEqual([]);
    if (error) expect(f.asked).toEqual([]);
    expect(useCommunityPlugins.getState().error).toBe(error);
  });

  it('asks for an update when the id is installed', async () => {
    useCommunityPlugins.setState({ installed: [record('acme-notes')] });
    const f = flow({});
    await installFromFolder(undefined, f.deps);
    expect(f.asked).toEqual(['Update Acme Notes?']);
  });

  it('is refused before the picker opens while a built-in is being switched', async () => {
    usePluginState.setState({ busyIds: ['@vorne/canvix'] });
    let picked = 0;
    const f = flow({ pickFolder: async () => (picked++, '/x') });
    expect(await installFromFolder(undefined, f.deps)).toBe(false);
    expect(picked).toBe(0);
    expect(useCommunityPlugins.getState().error).toBe('Wait for the current plugin change to finish.');
  });
});
