import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { createElement } from 'react';
import { commandRegistry } from './commands';
import { hotkeySymbols, hotkeyText, keyHint } from './hotkeys';
import { commandItem, menuBarWindow, menuItems, menuTitles, runCommand } from './MenuBar';
import { menuStep, placeMenu, type MenuItem } from './Menu';
import { listOffset } from './ModelSelector';
import { shortcutGroups } from './ShortcutOverlay';
import { useToasts } from './toasts';
import { appRegistry } from './appRegistry';
import { useWindows } from './windows';
import { dockScale } from './Desktop';
import { chatCounts } from './welcomeStats';
import { stackTop } from './Toasts';

const offs: (() => void)[] = [];
afterEach(() => offs.splice(0).forEach((o) => o()));
const labels = (items: MenuItem[]) => items.map((i) => ('separator' in i ? '---' : i.label));

describe('hotkeys as symbols', () => {
  it.each([
    ['mod+shift+p', '⌘⇧P'],
    ['ctrl+meta+f', '⌃⌘F'],
    ['mod+alt+right', '⌘⌥→'],
    ['shift+alt+f', '⇧⌥F'],
    ['mod+backquote', '⌘Backquote'],
    ['mod+\\', '⌘\\'],
    ['mod+,', '⌘,'],
    ['mod+shift+space', '⌘⇧Space'],
    ['mod++', '⌘+'],
  ])('%s -> %s', (hotkey, shown) => expect(hotkeySymbols(hotkey)).toBe(shown));
});

describe('shortcut hints off macOS', () => {
  it.each([
    ['mod+shift+p', 'Ctrl+Shift+P'],
    ['ctrl+meta+f', 'Ctrl+Win+F'],
    ['mod++', 'Ctrl+Plus'],
  ])('hotkey %s reads %s', (hotkey, text) => {
    expect(hotkeyText(hotkey, false)).toBe(text);
    expect(hotkeyText(hotkey, true)).toBe(hotkeySymbols(hotkey));
  });

  it.each([
    ['⌘K to begin', 'Ctrl+K to begin'],
    ['Send (⌘↵)', 'Send (Ctrl+Enter)'],
    ['Edit selection… (↵ edit · ⌥↵ ask)', 'Edit selection… (↵ edit · Alt+Enter ask)'],
    ['Redo ⌘⇧Z', 'Redo Ctrl+Shift+Z'],
    ['⌃⌘F', 'Ctrl+Win+F'],
    ['| ⌃Tab / ⌃⇧Tab |', '| Ctrl+Tab / Ctrl+Shift+Tab |'],
    ['⌘⌥→ next tab, ⌘` terminal, ⌘, panel', 'Ctrl+Alt+→ next tab, Ctrl+` terminal, Ctrl+, panel'],
    ['⌘/⇧ click to multi-select', 'Ctrl/Shift click to multi-select'],
    ['no keys here → there', 'no keys here → there'],
  ])('%j reads %j', (text, shown) => {
    expect(keyHint(text, false)).toBe(shown);
    expect(keyHint(text, true)).toBe(text);
  });

  it('no menu of any app shows a macOS key symbol', () => {
    for (const [id, hotkey] of [['palette.open', 'mod+k'], ['file.save', 'mod+s'], ['note.new', 'mod+n'], ['lumis.toggle', 'mod+l']]) {
      offs.push(commandRegistry.register({ id, label: id, hotkey, run: () => {} }));
    }
    const titles = ['File', 'Edit', 'Selection', 'View', 'Run', 'Davaduru', 'Insert', 'Format', 'Object', 'Type', 'Board', 'Task', 'Agents', 'Window'];
    const hints = [null, 'vorne', 'archives', 'canvix', 'tavrin', 'command'].flatMap((app) =>
      titles.flatMap((t) => menuItems(app, t).flatMap((i) => ('hint' in i && i.hint ? [i.hint] : []))));
    expect(hints).toContain('Ctrl+Shift+Z');
    expect(hints).toContain('Ctrl+S');
    expect(hints.filter((h) => /[⌘⌥⇧⌃]/.test(h))).toEqual([]);
  });
});

describe('menu entries that name commands', () => {
  beforeEach(() => useToasts.setState({ visible: [], queued: [], history: [] }));

  it('show the hotkey, turn disabled while missing or unavailable, and run the command', async () => {
    let ran = 0;
    let ok = true;
    offs.push(commandRegistry.register({ id: 't.go', label: 'Go', hotkey: 'mod+shift+g', when: () => ok, run: () => void ran++ }));
    const item = commandItem('t.go', 'Go there') as Extract<MenuItem, { label: string }>;
    expect([item.label, item.hint, item.disabled]).toEqual(['Go there', 'Ctrl+Shift+G', false]);
    item.run();
    await Promise.resolve();
    await Promise.resolve();
    expect(ran).toBe(1);
    ok = false;
    expect((commandItem('t.go') as { disabled: boolean }).disabled).toBe(true);
    expect(commandItem('t.missing', 'Missing')).toMatchObject({ label: 'Missing', disabled: true });
  });

  it('a failing command shows its error text in a toast', async () => {
    offs.push(commandRegistry.register({ id: 't.fail', label: 'Fail Hard', run: () => Promise.reject(new Error('disk is full')) }));
    await runCommand('t.fail');
    expect(useToasts.getState().visible).toMatchObject([{ kind: 'error', title: 'Fail Hard', body: 'disk is full' }]);
    await runCommand('t.nothing');
    expect(useToasts.getState().visible[1]).toMatchObject({ kind: 'error', body: 'unknown command: t.nothing' });
  });
});

describe('menus by focused app', () => {
  const app = (id: string, menuNames: string[]) => ({
    id, name: id, order: 1, component: () => createElement('div'),
    window: { title: id, subtitle: '', defaultSize: { w: 600, h: 400 } },
    dock: { glyph: 'X', background: '#000', foreground: '#fff' }, spotlight: { description: '' }, accent: '#fff', menuNames,
  });
  beforeEach(() => {
    offs.push(appRegistry.register('@vorne/t', app('archives', ['File'])), appRegistry.register('@vorne/u', app('vorne', ['File'])));
    useWindows.setState({ windows: [], focusedWindowId: null, maxZ: 10 });
    Object.assign(globalThis, { window: { innerWidth: 1400, innerHeight: 900 } });
  });

  it('the desktop File menu follows the active apps; unlisted titles show the View list', () => {
    expect(labels(menuItems(null, 'File'))).toEqual([
      'New Note', 'New Journal Entry', 'New Project', 'New Mood Board', '---', 'Open Project…', '---', 'Settings…',
    ]);
    expect(labels(menuItems('canvix', 'View'))).toEqual(labels(menuItems(null, 'View')));
    expect(labels(menuItems('command', 'File'))).toEqual([
      'Spotlight', 'Command Palette', '---', 'Toggle Theme', 'Keyboard Shortcuts', 'Help',
    ]);
    expect(labels(menuItems('vorne', 'Davaduru'))).toEqual(['New Davaduru', 'Toggle Davaduru', 'Clear Davaduru']);
  });

  it('every app gets a Window menu, whose window entries wait for a focused window', () => {
    expect(menuTitles(undefined)).toEqual(['File', 'Edit', 'View', 'Window']);
    expect(menuTitles({ menuNames: ['Board', 'Task'] })).toEqual(['Board', 'Task', 'Window']);
    expect(menuTitles({ menuNames: ['File', 'Window'] })).toEqual(['File', 'Window']);
    const none = menuItems(null, 'Window').slice(0, 4);
    expect(none.every((i) => 'disabled' in i && i.disabled)).toBe(true);
    useWindows.getState().openApp('archives');
    const items = menuItems('archives', 'Window');
    expect(labels(items)).toEqual(['Minimize', 'Zoom', 'Enter Full Screen', 'Close Window', 'Toggle L.U.M.I.S', '---', 'archives']);
    (items[3] as { run(): void }).run();
    expect(useWindows.getState().windows).toEqual([]);
  });
});

describe('the menu bar after the last visible window closes', () => {
  it('shows the desktop, not the minimized window that kept the focus', () => {
    const w = (id: string, minimized: boolean) => ({ id, minimized });
    expect(menuBarWindow([w('a', false), w('b', true)], 'a')?.id).toBe('a');
    expect(menuBarWindow([w('b', true)], 'b')).toBeUndefined();
  });
});

describe('menu placement', () => {
  const rect = (left: number, top: number, w: number, h: number) =>
    ({ left, top, right: left + w, bottom: top + h, width: w, height: h }) as DOMRect;
  it.each([
    ['under a button', { rect: rect(100, 4, 60, 24) }, { left: 100, top: 30 }],
    ['right-aligned', { rect: rect(700, 4, 60, 24), align: 'right' as const }, { left: 560, top: 30 }],
    ['kept 8 px from the right edge', { x: 790, y: 100 }, { left: 592, top: 100 }],
    ['above the point near the bottom', { x: 10, y: 550 }, { left: 10, top: 250 }],
    ['above the button near the bottom', { rect: rect(10, 500, 60, 24) }, { left: 10, top: 198 }],
  ])('%s', (_, anchor, at) => expect(placeMenu(anchor, 200, 300, 800, 600)).toEqual(at));
});

describe('arrow keys in a menu', () => {
  // Items 0..5 with 1 and 4 disabled; -1: the menu itself has the keys, no item yet.
  const enabled = [0, 2, 3, 5];
  it.each([
    ['Down from the menu itself goes to the first item', -1, 'ArrowDown', 0],
    ['Up from the menu itself goes to the last item', -1, 'ArrowUp', 5],
    ['Down skips a disabled item', 0, 'ArrowDown', 2],
    ['Up skips a disabled item', 5, 'ArrowUp', 3],
    ['Down wraps from the last item', 5, 'ArrowDown', 0],
    ['Up wraps from the first item', 0, 'ArrowUp', 5],
    ['Home', 3, 'Home', 0],
    ['End', 2, 'End', 5],
    ['another key moves nothing', 2, 'Enter', null],
  ])('%s', (_, at, key, to) => expect(menuStep(enabled, at, key)).toBe(to));
  it('a menu of disabled items only has nowhere to go', () => expect(menuStep([], -1, 'ArrowDown')).toBeNull());
});

describe('model list placement', () => {
  // Button's left edge, list width, visible range of the page: the list's offset from the button.
  it.each([
    ['fits under its button', 100, 200, { left: 0, right: 1000 }, 0],
    ['moves left by what overflows, 8 px from the edge', 900, 200, { left: 0, right: 1000 }, -108],
    ['stays inside the clipping panel, not just the page', 1133, 300, { left: 960, right: 1384 }, -57],
    ['wider than the room starts 8 px inside the left edge', 500, 990, { left: 0, right: 1000 }, -492],
    ['as wide as a button that fills the panel stays put', 200, 400, { left: 200, right: 600 }, 0],
  ])('%s', (_, left, width, visible, offset) => expect(listOffset(left, width, visible)).toBe(offset));
});

describe('shortcut overlay', () => {
  const cmds = [
    { id: 'a', label: 'Open Spotlight', hotkey: 'mod+k', group: 'View', run: () => {} },
    { id: 'b', label: 'Save', hotkey: 'mod+s', group: 'File', run: () => {} },
    { id: 'c', label: 'Companion', hotkey: 'alt+r', run: () => {} },
    { id: 'd', label: 'No key', group: 'View', run: () => {} },
  ];
  it.each([
    ['', [['File', ['b']], ['Other', ['c']], ['View', ['a']]]],
    ['SPOT', [['View', ['a']]]],
    ['⌘S', [['File', ['b']]]],
    ['ctrl+s', [['File', ['b']]]],
    ['alt+r', [['Other', ['c']]]],
    ['file', [['File', ['b']]]],
    ['nothing', []],
  ])('filter %j', (filter, want) => {
    expect(shortcutGroups(cmds, filter).map(([g, l]) => [g, l.map((c) => c.id)])).toEqual(want);
  });
});

describe('dock and welcome card', () => {
  it('magnifies by distance from the pointer', () => {
    expect(dockScale(0)).toBeCloseTo(1.55);
    expect(dockScale(55)).toBeCloseTo(1.275);
    expect(dockScale(110)).toBe(1);
    expect(dockScale(400)).toBe(1);
  });
  it.each([
    ['lumis', [], true],
    ['vorne', ['vorne'], true],
    ['vorne', ['archives'], false],
    [null, ['archives'], true],
    ['archives', [], false],
    ['canvix', ['canvix'], true],
    ['other', ['archives', 'vorne', 'canvix'], false],
  ] as const)('a chat of origin %j with %j active counts: %s', (origin, active, counts) => {
    expect(chatCounts(origin, (a) => (active as readonly string[]).includes(a))).toBe(counts);
  });
});

describe('the toast stack', () => {
  // A 1400 px page: the stack's column runs from x 1064 to 1384.
  const box = (left: number, right: number, bottom: number) => ({ left, right, bottom });
  it.each([
    ['no dialog open', [], 48],
    ['the Control Panel\'s close button under the column', [box(1226, 1250, 92)], 100],
    ['a close button left of the column', [box(1000, 1030, 120)], 48],
    ['the lowest of two close buttons counts', [box(1226, 1250, 92), box(1300, 1320, 130)], 138],
  ])('%s', (_name, buttons, top) => expect(stackTop(buttons, 1400)).toBe(top));
});
