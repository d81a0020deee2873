// Folderra's activation as it concerns capture, templates, Ask your Archive, the Brain and the
// semantic index: commands, overlay order, the ask refusal, and what disabling switches off.
import { beforeEach, expect, it, vi } from 'vitest';
import { openTestDb } from '../../../lib/db/testDb';

const current: { t: ReturnType<typeof openTestDb> | null } = { t: null };
vi.mock('../../../lib/transport', () => ({
  invoke: (cmd: string, args: Record<string, unknown>) => current.t!.invoke(cmd, args),
  listen: async () => () => {},
}));
vi.stubGlobal('window', { innerWidth: 1400, innerHeight: 900, addEventListener: () => {}, removeEventListener: () => {} });

const { registerBuiltinApps } = await import('../../builtin');
const host = await import('../../../shell/plugins');
const { pluginKernel, usePluginState } = await import('../../../lib/plugins');
const { commandRegistry } = await import('../../../shell/commands');
const { overlayRegistry } = await import('../../../shell/overlays');
const plugin = await import('../plugin');
const { useAskArchive } = await import('./ask');
const { indexerEnabled } = await import('./indexer');
const { useTodayOverlays } = await import('../today/Overlays');
const { useArchivesView } = await import('../view');

beforeEach(() => {
  current.t = openTestDb();
  pluginKernel.reset();
  usePluginState.setState({ hydrated: false, disabledIds: [], busyIds: [], error: null });
  registerBuiltinApps();
  host.hydratePlugins({ version: 1, disabled: [] });
});

it('registers the commands and overlays while enabled, refuses during an ask, and switches everything off when disabled', async () => {
  const hotkeys = Object.fromEntries(
    ['note.quickCapture', 'note.askArchive', 'note.newFromTemplate', 'note.exportPdf', 'note.dailyNote', 'archives.brain'].map((id) => [id, commandRegistry.get(id)?.hotkey ?? null]),
  );
  expect(hotkeys).toEqual({
    'note.quickCapture': 'mod+shift+n', 'note.askArchive': 'mod+shift+a', 'note.newFromTemplate': null, 'note.exportPdf': null,
    'note.dailyNote': 'mod+shift+d', 'archives.brain': null,
  });
  const overlays = overlayRegistry.list().filter((o) => o.id.startsWith('archives.')).sort((a, b) => a.value.order - b.value.order);
  expect(overlays.map((o) => `${o.value.order}:${o.id}`)).toEqual([
    '100:archives.quickCapture', '110:archives.templatePicker', '120:archives.askArchive', '130:archives.noteLinkPicker',
  ]);
  expect(indexerEnabled()).toBe(true);

  await commandRegistry.run('archives.brain');
  expect(useArchivesView.getState()).toMatchObject({ view: 'brain', hint: '[ BRAIN ]' });
  await commandRegistry.run('note.quickCapture');
  await commandRegistry.run('note.askArchive');
  expect([useTodayOverlays.getState().capture, useAskArchive.getState().open]).toEqual([true, true]);

  useAskArchive.setState({ loading: true });
  expect(host.refusalReason('@vorne/archives')).toBe('Wait for Ask your Archive to finish before disabling the plugin.');
  useAskArchive.setState({ loading: false });

  expect(await host.setEnabled('@vorne/archives', false)).toBe(true);
  expect(indexerEnabled()).toBe(false);
  expect([useTodayOverlays.getState().capture, useAskArchive.getState().open]).toEqual([false, false]);
  expect(commandRegistry.has('note.askArchive')).toBe(false);
  expect(plugin.archivesRefusal()).toBeNull();
});
