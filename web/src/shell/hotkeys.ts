// Page-level keyboard shortcuts bound from the command registry.
import { commandRegistry } from './commands';
import { useWindows } from './windows';
import { toast } from './toasts';
import { errorText } from './errors';

export const isMacPlatform = () => typeof navigator !== 'undefined' && /Mac|iPhone|iPad/.test(navigator.platform);
const isMac = isMacPlatform;

const KEY_NAMES: Record<string, string> = {
  backquote: '`', space: ' ', left: 'arrowleft', right: 'arrowright', up: 'arrowup', down: 'arrowdown',
  esc: 'escape', plus: '+',
};

export interface KeyLike {
  key: string;
  code?: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

/** Whether a key event is the combination written as e.g. "mod+shift+p"; "mod" is ⌘ on macOS, else Ctrl. */
export function matchHotkey(hotkey: string, e: KeyLike, mac = isMac()): boolean {
  const parts = hotkey.toLowerCase().split('+');
  // "mod++" would split into an empty last part; it names the plus key.
  let key = parts.pop()!;
  if (key === '' && parts[parts.length - 1] === '') {
    parts.pop();
    key = '+';
  }
  const want = { ctrl: false, meta: false, alt: false, shift: false };
  for (const p of parts) {
    if (p === 'mod') want[mac ? 'meta' : 'ctrl'] = true;
    else if (p === 'ctrl' || p === 'control') want.ctrl = true;
    else if (p === 'meta' || p === 'cmd' || p === 'command') want.meta = true;
    else if (p === 'alt' || p === 'option') want.alt = true;
    else if (p === 'shift') want.shift = true;
    else return false;
  }
  if (e.ctrlKey !== want.ctrl || e.metaKey !== want.meta || e.altKey !== want.alt || e.shiftKey !== want.shift) {
    return false;
  }
  const name = KEY_NAMES[key] ?? key;
  const pressed = e.key.toLowerCase();
  if (pressed === name) return true;
  // With Alt or Shift held the produced character differs; the physical key still tells.
  const code = (e.code ?? '').toLowerCase();
  if (name.length === 1 && /[a-z]/.test(name)) return code === `key${name}`;
  if (name.length === 1 && /[0-9]/.test(name)) return code === `digit${name}`;
  const punct: Record<string, string> = { ',': 'comma', '.': 'period', '/': 'slash', '\\': 'backslash', '`': 'backquote', ' ': 'space' };
  return punct[name] !== undefined && code === punct[name];
}


/** The command a key event runs, if any: app commands only while their app's window has focus,
 * and inside a rich-text editor only the Control Panel and the keys that pass a terminal. */
export function commandForKey(e: KeyLike, focusedApp: string | null, mac = isMac(), inRichText = false): string | null {
  for (const { id, hotkey } of commandRegistry.hotkeys()) {
    if (inRichText && !THROUGH_RICH_TEXT.has(id)) continue;
    if (!matchHotkey(hotkey, e, mac)) continue;
    const c = commandRegistry.get(id);
    if (c?.app !== undefined && c.app !== focusedApp) continue;
    if (!commandRegistry.available(id)) continue;
    return id;
  }
  return null;
}

const nativeDialogOpen = () => document.querySelector('dialog[open]') !== null;

/**
 * The workstation's own commands whose keys reach it even from a focused terminal, which takes every
 * other key a shell reads, and from a plug-in's frame: the Spotlight, the window switch keys,
 * Minimize (Ctrl+M would be a Return in the shell), Lock, the shortcut overlay, the terminal
 * toggle and the Control Panel. One list, consulted by every element that claims keys. Quit (Ctrl+Q) needs no place here:
 * the window takes it before the page sees the key.
 */
export const PASS_TERMINAL: readonly string[] = [
  'palette.open', 'palette.openCommands',
  'app.openArchives', 'app.openVorne', 'app.openCanvix', 'app.openCommandCenter', 'app.openTavrin',
  'window.minimize', 'auth.lock', 'keybindings.show', 'davaduru.toggle', 'controlpanel.open',
];

// Rich-text editors keep their own keys (mod+B is bold there); only the workstation's own keys
// reach past them, so a window switch from a note leaves the note.
const THROUGH_RICH_TEXT = new Set(PASS_TERMINAL);

/** Whether a key event is the key of a command of PASS_TERMINAL. */
export function passesTerminal(e: KeyLike, mac = isMac()): boolean {
  for (const id of PASS_TERMINAL) {
    const hotkey = commandRegistry.get(id)?.hotkey;
    if (hotkey && matchHotkey(hotkey, e, mac)) return true;
  }
  return false;
}

// Elements that read keys themselves (a terminal) and the key events they take before any shortcut.
const claims = new Map<Element, (e: KeyLike) => boolean>();

/** Lets `el` take the key events `claim` answers true for, while focus is inside it; answers the undo. */
export function claimKeys(el: Element, claim: (e: KeyLike) => boolean): () => void {
  claims.set(el, claim);
  return () => {
    if (claims.get(el) === claim) claims.delete(el);
  };
}

function claimed(e: KeyboardEvent): boolean {
  if (!claims.size) return false;
  for (let n = e.target instanceof Element ? e.target : null; n; n = n.parentElement) {
    const claim = claims.get(n);
    if (claim) return !passesTerminal(e) && claim(e);
  }
  return false;
}

export function installHotkeys(): () => void {
  const onKey = (e: KeyboardEvent) => {
    if (e.defaultPrevented || nativeDialogOpen() || claimed(e)) return;
    const { windows, focusedWindowId } = useWindows.getState();
    const focusedApp = windows.find((w) => w.id === focusedWindowId && !w.minimized)?.app ?? null;
    const target = e.target as HTMLElement | null;
    const id = commandForKey(e, focusedApp, isMac(), target?.isContentEditable === true);
    if (!id) return;
    e.preventDefault();
    e.stopPropagation();
    Promise.resolve()
      .then(() => commandRegistry.run(id))
      .catch((err) => {
        console.error('hotkey run failed', id, err);
        toast.error(commandRegistry.get(id)?.label ?? id, { body: errorText(err), dedupeKey: `command:${id}` });
      });
  };
  window.addEventListener('keydown', onKey, true);
  return () => window.removeEventListener('keydown', onKey, true);
}

const SYMBOLS: Record<string, string> = {
  mod: '⌘', meta: '⌘', cmd: '⌘', command: '⌘', shift: '⇧', alt: '⌥', option: '⌥', ctrl: '⌃', control: '⌃',
  left: '←', right: '→', up: '↑', down: '↓', arrowleft: '←', arrowright: '→', arrowup: '↑', arrowdown: '↓',
};

/** A hotkey as menus show it: "mod+shift+p" -> "⌘⇧P", "mod+backquote" -> "⌘Backquote". */
export function hotkeySymbols(hotkey: string): string {
  const parts = hotkey.split('+');
  if (parts.length > 1 && parts[parts.length - 1] === '' && parts[parts.length - 2] === '') {
    parts.splice(parts.length - 2, 2, '+');
  }
  return parts
    .map((p) => {
      const sym = SYMBOLS[p.toLowerCase()];
      if (sym) return sym;
      if (p.length === 1) return p.toUpperCase();
      return p.charAt(0).toUpperCase() + p.slice(1).toLowerCase();
    })
    .join('');
}

const NAMES: Record<string, string> = {
  mod: 'Ctrl', ctrl: 'Ctrl', control: 'Ctrl', shift: 'Shift', alt: 'Alt', option: 'Alt', meta: 'Win', cmd: 'Win', command: 'Win',
  left: '←', right: '→', up: '↑', down: '↓', arrowleft: '←', arrowright: '→', arrowup: '↑', arrowdown: '↓',
};

/** A hotkey as the platform names its keys: on macOS the symbols ("⌘⇧P"); elsewhere "Ctrl", "Shift",
 * "Alt", "Win" and the key joined by "+" ("Ctrl+Shift+P"). Every shortcut hint is written with it. */
export function hotkeyText(hotkey: string, mac = isMac()): string {
  if (mac) return hotkeySymbols(hotkey);
  const parts = hotkey.split('+');
  if (parts.length > 1 && parts[parts.length - 1] === '' && parts[parts.length - 2] === '') parts.splice(parts.length - 2, 2, 'Plus');
  return parts
    .map((p) => NAMES[p.toLowerCase()] ?? (p.length === 1 ? p.toUpperCase() : p.charAt(0).toUpperCase() + p.slice(1).toLowerCase()))
    .join('+');
}

const SYMBOL_KEYS: Record<string, string> = { '↵': 'Enter', '⏎': 'Enter', '⌫': 'Backspace', '⎋': 'Esc', '⇥': 'Tab' };

// A run of modifier symbols and the key after it; the key is left out when another modifier follows
// it ("⌘/⇧ click" names two modifiers, not a combination).
const SYMBOL_RUN = /([⌃⌥⇧⌘]+)(Tab|Space|Esc|Enter|Return|Delete|Backspace|[A-Za-z0-9]|[,./\\`;'=\-[\]]|[↵⏎⌫⎋⇥←→↑↓])?(?![⌃⌥⇧⌘])/g;

/** A text that names keys by their macOS symbols ("⌘K to begin", "Send (⌘↵)") as this platform names
 * them: unchanged on macOS, elsewhere "Ctrl+K to begin", "Send (Ctrl+Enter)". */
export function keyHint(text: string, mac = isMac()): string {
  if (mac) return text;
  return text.replace(SYMBOL_RUN, (_all, mods: string, key: string | undefined) => {
    // ⌘ is Ctrl here, unless Ctrl is named too: then it is the Win key ("⌃⌘F").
    const names = [
      ...(mods.includes('⌃') || mods.includes('⌘') ? ['Ctrl'] : []),
      ...(mods.includes('⌃') && mods.includes('⌘') ? ['Win'] : []),
      ...(mods.includes('⌥') ? ['Alt'] : []),
      ...(mods.includes('⇧') ? ['Shift'] : []),
    ];
    if (key) names.push(SYMBOL_KEYS[key] ?? (key.length === 1 ? key.toUpperCase() : key));
    return names.join('+');
  });
}
