import { afterEach, describe, expect, it } from 'vitest';
import { commandRegistry } from './commands';
import { commandForKey, matchHotkey, type KeyLike } from './hotkeys';

const key = (k: string, mods: Partial<KeyLike> = {}): KeyLike => ({
  key: k, code: '', ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...mods,
});
const offs: (() => void)[] = [];
afterEach(() => offs.splice(0).forEach((o) => o()));

describe('command registry', () => {
  it('refuses a second id, runs by id and keeps a stale disposer from removing a newer one', async () => {
    const off = commandRegistry.register({ id: 'a.one', label: 'One', run: () => 1 }, '@x/p');
    expect(() => commandRegistry.register({ id: 'a.one', label: 'Again', run: () => 2 })).toThrow(
      'command already registered: a.one (@x/p)',
    );
    expect(await commandRegistry.run('a.one')).toBe(1);
    off();
    offs.push(commandRegistry.register({ id: 'a.one', label: 'New', run: () => 3 }));
    off();
    expect(commandRegistry.get('a.one')?.label).toBe('New');
    await expect(commandRegistry.run('a.none')).rejects.toThrow('unknown command: a.none');
    offs.push(commandRegistry.register({ id: 'a.off', label: 'Off', when: () => false, run: () => 0 }));
    await expect(commandRegistry.run('a.off')).rejects.toThrow('command not available: a.off');
    expect(commandRegistry.disposeOwner('@x/p')).toBe(0);
  });

  it.each([
    ['mod+k', key('k', { ctrlKey: true }), false, true],
    ['mod+k', key('k', { metaKey: true }), true, true],
    ['mod+k', key('k', { ctrlKey: true, shiftKey: true }), false, false],
    ['mod+shift+p', key('P', { ctrlKey: true, shiftKey: true }), false, true],
    ['alt+r', key('®', { altKey: true, code: 'KeyR' }), false, true],
    ['mod+,', key(',', { ctrlKey: true }), false, true],
    ['mod+backquote', key('`', { ctrlKey: true }), false, true],
    ['mod+alt+right', key('ArrowRight', { ctrlKey: true, altKey: true }), false, true],
    ['ctrl+meta+f', key('f', { ctrlKey: true, metaKey: true }), false, true],
  ] as const)('%s matches %o (mac %s): %s', (hotkey, e, mac, want) => {
    expect(matchHotkey(hotkey, e, mac)).toBe(want);
  });

  it('an app command hotkey acts only in its own focused window; an unavailable one is passed over', () => {
    offs.push(commandRegistry.register({ id: 'file.save', label: 'Save', hotkey: 'mod+s', app: 'vorne', run: () => {} }));
    offs.push(commandRegistry.register({ id: 'note.save', label: 'Save note', hotkey: 'mod+s', app: 'archives', run: () => {} }));
    offs.push(commandRegistry.register({ id: 'x.never', label: 'Never', hotkey: 'mod+q', when: () => false, run: () => {} }));
    const e = key('s', { ctrlKey: true });
    expect(commandForKey(e, 'vorne', false)).toBe('file.save');
    expect(commandForKey(e, 'archives', false)).toBe('note.save');
    expect(commandForKey(e, 'canvix', false)).toBeNull();
    expect(commandForKey(key('q', { ctrlKey: true }), null, false)).toBeNull();
  });

  it('inside a rich-text editor only the Spotlight, the Control Panel and the window switch keys reach past it', () => {
    offs.push(commandRegistry.register({ id: 'palette.open', label: 'Open Spotlight', hotkey: 'mod+k', run: () => {} }));
    offs.push(commandRegistry.register({ id: 'app.openVorne', label: 'Open Vorne', hotkey: 'mod+2', run: () => {} }));
    offs.push(commandRegistry.register({ id: 'lumis.toggle', label: 'Summon', hotkey: 'mod+l', run: () => {} }));
    const [k, two, l] = ['k', '2', 'l'].map((c) => key(c, { ctrlKey: true }));
    expect([k, two, l].map((e) => commandForKey(e, null, false, true))).toEqual(['palette.open', 'app.openVorne', null]);
    expect(commandForKey(l, null, false, false)).toBe('lumis.toggle');
  });
});

describe('notification bell', async () => {
  const { bellTitle, age } = await import('./Bell');
  const { useToasts, unreadCount, toast, MAX_HISTORY } = await import('./toasts');
  it('counts unread history and names it', () => {
    useToasts.setState({ visible: [], queued: [], history: [], lastReadAt: Date.now() - 1 });
    for (let i = 0; i < 12; i++) toast.info(`n${i}`, { durationMs: 0 });
    const count = unreadCount(useToasts.getState());
    expect([count, bellTitle(count), bellTitle(1), bellTitle(0)]).toEqual([12, '12 new notifications', '1 new notification', 'Notifications']);
    expect(useToasts.getState().visible).toHaveLength(4);
    useToasts.getState().markAllRead();
    expect(unreadCount(useToasts.getState())).toBe(0);
    for (let i = 0; i < MAX_HISTORY + 5; i++) toast.info('x', { dedupeKey: 'same', durationMs: 0 });
    expect(useToasts.getState().history).toHaveLength(MAX_HISTORY);
    const { visible, queued } = useToasts.getState();
    expect([...visible, ...queued].filter((t) => t.dedupeKey === 'same')).toHaveLength(1);
    expect(queued).toHaveLength(9);
  });
  it.each([[0, 'now'], [4999, 'now'], [5000, '5s'], [61_000, '1m'], [3_600_000, '1h'], [86_400_000 * 3, '3d']])(
    'age %i is %s', (ms, want) => expect(age(ms)).toBe(want),
  );
});

describe('confirm and prompt dialogs', async () => {
  const { confirmDialog, promptDialog, useDialogs } = await import('./dialogs');
  it('answer at once without a host or while one of the kind is open, and trim the prompt', async () => {
    useDialogs.setState({ hosts: 0, confirm: null, prompt: null });
    expect(await confirmDialog({ title: 'Delete?' })).toBe(false);
    expect(await promptDialog({ title: 'Name' })).toBeNull();
    useDialogs.setState({ hosts: 1 });
    const first = confirmDialog({ title: 'Delete?', danger: true });
    expect(await confirmDialog({ title: 'Again?' })).toBe(false);
    useDialogs.getState().confirm!.resolve(true);
    expect(await first).toBe(true);
    for (const [typed, want] of [['  hi  ', 'hi'], ['   ', null], [null, null]] as const) {
      const p = promptDialog({ title: 'Name' });
      useDialogs.getState().prompt!.resolve(typed);
      expect(await p).toBe(want);
    }
  });
});
