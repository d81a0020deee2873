import { describe, it, expect, vi } from 'vitest';

vi.mock('../lib/transport', () => ({ transportKind: () => 'native', invoke: async () => ({}), listen: async () => () => {} }));

const { awaitingStartupChoice, databaseReady, chooseAtStartup, resetStartupCheckForTests, useStartupCheck } = await import('./startupCheck');
const { startupOffer } = await import('./StartupProblem');
const { useToasts } = await import('./toasts');

const finding = (state: string, more: object = {}) => ({
  state, folder: '/home/u/.local/share/vorne', detail: '', newestBackup: 'vorne-20260101-000000-X.db', kept: null,
  otherInstance: false, ...more,
}) as Parameters<typeof startupOffer>[0];

describe('start-up screens', () => {
  it.each([
    ['missing', {}, 'Your database is missing', 'There is no database at /home/u/.local/share/vorne/vorne.db', ['restore', 'empty']],
    ['empty', {}, 'Your database is empty', 'is an empty file (0 bytes)', ['restore', 'empty']],
    ['damaged', { detail: 'database disk image is malformed' }, 'Your database is damaged',
      'failed its integrity check (database disk image is malformed). It has been kept untouched', ['restore', 'continue']],
    ['damaged', { newestBackup: null }, 'Your database is damaged', 'No verified backup was found in /home/u/.local/share/vorne/backups', ['continue']],
    ['read-only', {}, 'The data folder cannot be written', 'in /home/u/.local/share/vorne, and that folder is read-only', ['retry']],
  ])('%s %j: "%s"', (state, more, title, words, choices) => {
    const offer = startupOffer(finding(state, more))!;
    expect(offer.title).toBe(title);
    expect(offer.body.join(' ')).toContain(words);
    expect(offer.choices.map((c) => c.choice)).toEqual(choices);
    if (choices.includes('restore')) expect(offer.body.join(' ')).toContain('backups/vorne-20260101-000000-X.db');
  });

  it('holds the loading until the user has chosen, and says where the replaced file is kept', async () => {
    resetStartupCheckForTests();
    let opened = false;
    const ready = databaseReady(async () => finding('damaged', { otherInstance: true })).then(() => (opened = true));
    await vi.waitFor(() => expect(useStartupCheck.getState().finding?.state).toBe('damaged'));
    expect(useToasts.getState().visible.map((t) => t.title)).toContain('Another Vorne Davaduru window uses this profile');
    await chooseAtStartup('restore', async () => Promise.reject('The backup could not be restored: disk full'));
    expect(useStartupCheck.getState().error).toBe('The backup could not be restored: disk full');
    expect(opened).toBe(false);
    await chooseAtStartup('restore', async () => finding('ready', { kept: '/d/vorne.db.damaged-1' }));
    await ready;
    expect(useToasts.getState().visible.find((t) => t.title === 'Database restored from a backup')?.body).toContain(
      'kept as /d/vorne.db.damaged-1',
    );
  });

  it('a check of a folder that is still read-only says so, and one that is writable lets the loading go on', async () => {
    resetStartupCheckForTests();
    let opened = false;
    const ready = databaseReady(async () => finding('read-only')).then(() => (opened = true));
    await vi.waitFor(() => expect(useStartupCheck.getState().finding?.state).toBe('read-only'));
    await chooseAtStartup('retry', async () => finding('read-only'));
    expect(useStartupCheck.getState().error).toBe('/home/u/.local/share/vorne still cannot be written.');
    expect(opened).toBe(false);
    // Quitting from this screen has nothing to lose, so the quit check does not call start-up unfinished.
    expect(awaitingStartupChoice()).toBe(true);
    await chooseAtStartup('retry', async () => finding('ready'));
    await ready;
    expect(useStartupCheck.getState().error).toBeNull();
    expect(awaitingStartupChoice()).toBe(false);
  });
});
