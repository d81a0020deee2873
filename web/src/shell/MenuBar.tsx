// The menu bar: logo, the app menu, the focused app's menus, and at the right the bell and clock.
import { useRef, useState } from 'react';
import { rememberFocus } from './focusManager';
import { Menu, type MenuItem } from './Menu';
import { appRegistry } from './appRegistry';
import { useWindows } from './windows';
import { commandRegistry } from './commands';
import { hotkeyText } from './hotkeys';
import { menuActions } from './menuActions';
import { Bell } from './Bell';
import { useClock } from './clock';
import { toast } from './toasts';
import { errorText } from './errors';
import { nativeCommands } from '../lib/commands.generated';
import { VoiceButton } from './companion/VoiceButton';
import { MusicPill } from './widgets/MusicPill';
import { CANVIX_MENUS, canvixKey } from '../apps/canvix/menus';

const SEP: MenuItem = { separator: true };

/** Runs a command by id; a failure shows its error text in a toast. */
export function runCommand(id: string, args?: Record<string, unknown>): Promise<void> {
  return Promise.resolve()
    .then(() => commandRegistry.run(id, args))
    .then(
      () => {},
      (e) => {
        console.warn('[vorne] command failed', id, e);
        toast.error(commandRegistry.get(id)?.label ?? id, { body: errorText(e), dedupeKey: `command:${id}` });
      },
    );
}

/** An entry that names a command: disabled while the command is missing or unavailable. */
export function commandItem(id: string, label?: string): MenuItem {
  const c = commandRegistry.get(id);
  return {
    label: label ?? c?.label ?? id,
    hint: c?.hotkey ? hotkeyText(c.hotkey) : undefined,
    disabled: !commandRegistry.available(id),
    run: () => void runCommand(id),
  };
}

/** An entry acting on the document (the focused text field or editor), as the browser edits it. */
function docItem(label: string, command: string, hotkey?: string): MenuItem {
  return { label, hint: hotkey && hotkeyText(hotkey), run: () => void document.execCommand(command) };
}

function actionItem(id: string, label: string, hotkey?: string, danger?: boolean): MenuItem {
  const a = menuActions.get(id);
  return {
    label, hint: hotkey && hotkeyText(hotkey), danger,
    disabled: !a || (a.enabled ? !a.enabled() : false),
    checked: a?.checked ? a.checked() : undefined,
    run: () => a?.run(),
  };
}

// A Canvix entry with the key the canvas gives its action.
const canvixItem = (id: string, label: string, danger?: boolean) => actionItem(id, label, canvixKey(id), danger);

const undo = () => docItem('Undo', 'undo', 'mod+z');
const redo = () => docItem('Redo', 'redo', 'mod+shift+z');
const cut = () => docItem('Cut', 'cut', 'mod+x');
const copy = () => docItem('Copy', 'copy', 'mod+c');
const paste = () => docItem('Paste', 'paste', 'mod+v');
const selectAll = () => docItem('Select All', 'selectAll', 'mod+a');
const documentItems = (): MenuItem[] => [undo(), redo(), SEP, cut(), copy(), paste(), selectAll()];
const formatItems = (): MenuItem[] => [
  docItem('Bold', 'bold', 'mod+b'), docItem('Italic', 'italic', 'mod+i'), docItem('Underline', 'underline', 'mod+u'),
  docItem('Strikethrough', 'strikeThrough'),
];

export const appMenuItems = (): MenuItem[] => [
  commandItem('controlpanel.open', 'Control Panel…'),
  commandItem('settings.open', 'Settings…'),
  commandItem('keybindings.show', 'Keyboard Shortcuts'),
  commandItem('help.open', 'Help'),
  SEP,
  commandItem('lumis.toggle', 'Toggle L.U.M.I.S'),
  commandItem('palette.open', 'Spotlight'),
  SEP,
  quitItem(),
];

/** Quit asks the same question as closing the window; Ctrl+Q is taken by the window itself. */
function quitItem(): MenuItem {
  return {
    label: 'Quit',
    hint: hotkeyText('ctrl+q'),
    run: () =>
      void nativeCommands.appQuitRequest().catch((e) => toast.error('Quit', { body: errorText(e), dedupeKey: 'quit' })),
  };
}

export const viewItems = (): MenuItem[] => [
  commandItem('palette.open', 'Spotlight'),
  commandItem('palette.openCommands', 'Command Palette'),
  SEP,
  commandItem('view.toggleTheme', 'Toggle Theme'),
  commandItem('keybindings.show', 'Keyboard Shortcuts'),
  commandItem('help.open', 'Help'),
];

function desktopFile(): MenuItem[] {
  const items: MenuItem[] = [];
  if (appRegistry.has('archives')) {
    items.push(
      commandItem('note.new', 'New Note'), commandItem('note.newJournal', 'New Journal Entry'),
      commandItem('note.newProject', 'New Project'), commandItem('mood.newBoard', 'New Mood Board'), SEP,
    );
  }
  if (appRegistry.has('vorne')) items.push(commandItem('file.openProject', 'Open Project…'), SEP);
  items.push(commandItem('settings.open', 'Settings…'));
  return items;
}

function windowItems(): MenuItem[] {
  const s = useWindows.getState();
  const focused = s.windows.find((w) => w.id === s.focusedWindowId && !w.minimized);
  const on = (fn: (id: string) => void) => () => focused && fn(focused.id);
  const visible = s.windows.filter((w) => !w.minimized && appRegistry.has(w.app));
  return [
    { label: 'Minimize', hint: hotkeyText('mod+m'), disabled: !focused, run: on(s.minimizeWindow) },
    { label: focused?.maximized ? 'Restore' : 'Zoom', disabled: !focused, run: on(s.toggleMaximize) },
    { label: focused?.fullscreen ? 'Exit Full Screen' : 'Enter Full Screen', hint: hotkeyText('ctrl+meta+f'), disabled: !focused, run: on(s.toggleFullscreen) },
    { label: 'Close Window', disabled: !focused, run: on(s.closeWindow) },
    commandItem('lumis.toggle', 'Toggle L.U.M.I.S'),
    ...(visible.length
      ? [
          SEP,
          ...visible.map((w) => ({
            label: appRegistry.get(w.app)?.name ?? w.app,
            checked: w.id === s.focusedWindowId,
            run: () => s.focusWindow(w.id),
          })),
        ]
      : []),
  ];
}

const ARCHIVES_VIEWS = ['Today', 'Notes', 'Journal', 'Projects', 'Media'];

// The menus of the built-in apps; a title not listed here shows the general View list.
const APP_MENUS: Record<string, Record<string, () => MenuItem[]>> = {
  vorne: {
    File: () => [
      commandItem('file.openFile', 'Open File…'), commandItem('file.openProject', 'Open Project…'),
      actionItem('vorne.goToStart', 'Go to Start'), SEP,
      commandItem('file.save', 'Save'), commandItem('file.saveAll', 'Save All'), SEP,
      commandItem('file.closeTab', 'Close Tab'),
    ],
    Edit: () => [...documentItems(), SEP, commandItem('claude.inlineEdit', 'Inline Edit (Claude)')],
    Selection: () => [selectAll(), commandItem('file.nextTab', 'Next Tab'), commandItem('file.prevTab', 'Previous Tab')],
    View: () => [
      commandItem('panel.toggleSidebar', 'Toggle Sidebar'), commandItem('panel.toggleRightRail', 'Toggle Right Rail'), SEP,
      commandItem('view.openFilesTree', 'Files Tree'), commandItem('view.openPreview', 'Preview'),
      commandItem('view.openClaude', 'Vornix'), commandItem('view.sourceControl', 'Source Control'), SEP,
      commandItem('view.resetLayout', 'Reset Layout'), commandItem('view.toggleTheme', 'Toggle Theme'),
    ],
    Run: () => [
      commandItem('view.openPreview', 'Open Preview'), commandItem('view.openClaudeCode', 'Open Claude Code'),
      actionItem('vorne.openTavrinAgent', 'Open Tavrin Agent'), commandItem('view.openPi', 'Open Pi'),
    ],
    Davaduru: () => [
      commandItem('davaduru.new', 'New Davaduru'), commandItem('davaduru.toggle', 'Toggle Davaduru'),
      commandItem('davaduru.clear', 'Clear Davaduru'),
    ],
  },
  archives: {
    File: () => [
      commandItem('note.new', 'New Note'), commandItem('note.newJournal', 'New Journal Entry'),
      commandItem('note.newProject', 'New Project'), commandItem('mood.newBoard', 'New Mood Board'), SEP,
      commandItem('settings.open', 'Settings…'),
    ],
    Edit: () => [...documentItems(), SEP, commandItem('note.delete', 'Delete Note')],
    View: () => [...ARCHIVES_VIEWS.map((v) => actionItem(`archives.view.${v.toLowerCase()}`, v)), SEP, ...viewItems()],
    Insert: () => [commandItem('note.linkInsert', 'Insert Link to Note'), commandItem('claude.newChat', 'New Claude Chat')],
    Format: formatItems,
  },
  canvix: {
    File: () => [
      canvixItem('canvix.newProject', 'New Project'), actionItem('canvix.newPage', 'New Page'), SEP,
      canvixItem('canvix.save', 'Save'), canvixItem('canvix.closeProject', 'Close Project'),
      actionItem('canvix.goHome', 'Go to Home'), SEP,
      commandItem('settings.open', 'Settings…'),
    ],
    Edit: () => [
      canvixItem('canvix.undo', 'Undo'), canvixItem('canvix.redo', 'Redo'), SEP,
      canvixItem('canvix.copy', 'Copy'), canvixItem('canvix.paste', 'Paste'),
      canvixItem('canvix.duplicate', 'Duplicate'), actionItem('canvix.delete', 'Delete', undefined, true), SEP,
      canvixItem('canvix.selectAll', 'Select All'), actionItem('canvix.deselect', 'Deselect'),
    ],
    ...Object.fromEntries(Object.entries(CANVIX_MENUS).map(([title, entries]) => [
      title,
      () => entries.map((e) => (e === '---' ? SEP : canvixItem(e.id, e.label, e.danger))),
    ])),
  },
  tavrin: {
    Board: () => [actionItem('tavrin.newTask', 'New Task', 'mod+n')],
    Task: () => [actionItem('tavrin.newTask', 'New Task', 'mod+n')],
    Agents: () => [commandItem('lumis.toggle', 'Toggle L.U.M.I.S (orchestrator)')],
  },
  // Every menu of the Command Center shows the general View list, its Window menu aside.
  command: {},
};

const DESKTOP_MENUS: Record<string, () => MenuItem[]> = {
  File: desktopFile,
  Edit: documentItems,
  View: viewItems,
  Window: windowItems,
};

/** The entries of the menu `title` while `app` (or nothing) is focused. */
export function menuItems(app: string | null, title: string): MenuItem[] {
  if (title === 'Window') return windowItems();
  if (app === null) return (DESKTOP_MENUS[title] ?? viewItems)();
  return (APP_MENUS[app]?.[title] ?? viewItems)();
}

/** The menu titles while `app` is focused; every app gets a Window menu, the only way to close its window. */
export function menuTitles(app: { menuNames: string[] } | undefined): string[] {
  if (!app) return ['File', 'Edit', 'View', 'Window'];
  return app.menuNames.includes('Window') ? app.menuNames : [...app.menuNames, 'Window'];
}

/** The window whose menus the bar shows: the focused one while it is visible. A minimized window
 * keeps the focus once the last visible one closes, and then the desktop's menus show. */
export function menuBarWindow<W extends { id: string; minimized: boolean }>(windows: readonly W[], focusedId: string | null): W | undefined {
  return windows.find((w) => w.id === focusedId && !w.minimized);
}

function MenuButton({ title, label, items, open, setOpen, bold, side }: {
  title: string; label: string; items: () => MenuItem[]; open: Open | null;
  setOpen: (o: Open | null) => void; bold?: boolean; side: (from: string, step: 1 | -1) => void;
}) {
  const ref = useRef<HTMLButtonElement>(null);
  const isOpen = open?.title === title;
  return (
    <>
      <button ref={ref} type="button" data-menu={title} aria-haspopup="menu" aria-expanded={isOpen}
        onMouseDown={(e) => e.preventDefault()}
        // A click made by Enter or Space (no pointer) opens it with the keys on its first item.
        onClick={(e) => setOpen(isOpen ? null : { title, keyboard: e.detail === 0 })}
        onKeyDown={(e) => {
          if (e.key !== 'ArrowDown' || isOpen) return;
          e.preventDefault();
          setOpen({ title, keyboard: true });
        }}
        // Once one menu is open, moving over the others opens them.
        onPointerEnter={() => open !== null && !isOpen && setOpen({ title, keyboard: false })}
        className={`rounded px-2 py-0.5 hover:bg-white/10 ${isOpen ? 'bg-white/10 text-fg' : bold ? 'text-fg' : 'text-fg-dim'} ${bold ? 'font-semibold' : ''}`}>
        {label}
      </button>
      {isOpen && ref.current && (
        <Menu key={title} items={items()} owner={ref.current} anchor={{ rect: ref.current.getBoundingClientRect() }}
          focusFirst={open.keyboard} keepFocus onSide={(step) => side(title, step)}
          onClose={() => setOpen(null)} />
      )}
    </>
  );
}

/** The open menu of the bar, and whether the keyboard opened it. */
interface Open { title: string; keyboard: boolean }

// Its own component, so that the second's tick re-renders the clock and not the whole bar.
function Clock() {
  const now = useClock(1000);
  const date = now.toLocaleDateString(undefined, { weekday: 'short', month: 'short', day: 'numeric' });
  const time = now.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false });
  return (
    <>
      <span>{date}</span>
      <span data-clock>{time}</span>
    </>
  );
}

export function MenuBar() {
  const focusedId = useWindows((s) => s.focusedWindowId);
  const windows = useWindows((s) => s.windows);
  const [open, setOpenState] = useState<Open | null>(null);
  const focused = menuBarWindow(windows, focusedId);
  const app = focused ? appRegistry.get(focused.app) : undefined;
  const appId = app ? app.id : null;
  const titles = ['__app', ...menuTitles(app)];
  // The menus take the keys while one of them is open, moving from one menu to the next, and give
  // them back once the last closes: what had them is noted before the first menu takes them.
  const giveBack = useRef<(() => void) | null>(null);
  const setOpen = (o: Open | null) => {
    if (o && !giveBack.current) giveBack.current = rememberFocus();
    setOpenState(o);
    if (!o && giveBack.current) {
      const back = giveBack.current;
      giveBack.current = null;
      back();
    }
  };
  const side = (from: string, step: 1 | -1) => {
    const at = titles.indexOf(from);
    setOpen({ title: titles[(at + step + titles.length) % titles.length], keyboard: true });
  };
  return (
    <header className="fixed inset-x-0 top-0 z-[1500] flex h-8 items-center gap-0.5 border-b border-line/60 bg-black/40 px-3 text-xs backdrop-blur-md">
      {/* On a narrow page the name gives way, so that the menus keep clear of the clock. */}
      <span className="mr-3 shrink-0 font-mono font-semibold tracking-[0.25em] text-accent max-xl:hidden">VORNE DAVADURU</span>
      <span data-app-menu className="contents">
        <MenuButton title="__app" label={app?.name ?? 'Desktop'} items={appMenuItems} open={open} setOpen={setOpen} side={side} bold />
      </span>
      {menuTitles(app).map((m) => (
        <MenuButton key={m} title={m} label={m} items={() => menuItems(appId, m)} open={open} setOpen={setOpen} side={side} />
      ))}
      <div className="ml-auto flex shrink-0 items-center gap-3 pl-3 font-mono text-fg-dim">
        <MusicPill />
        <VoiceButton />
        <Bell />
        <button type="button" onClick={() => void runCommand('controlpanel.open', { section: 'providers' })}
          title="Configure models and accounts. Connection status is shown per provider."
          disabled={!commandRegistry.has('controlpanel.open')}
          className="rounded-full border border-accent/40 px-2 py-0.5 text-[10px] tracking-[0.15em] text-accent hover:bg-accent/10 disabled:opacity-60">
          AI · SETTINGS
        </button>
        <Clock />
      </div>
    </header>
  );
}
