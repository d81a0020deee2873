// Which keys a focused terminal keeps from the editor's and the desktop's shortcuts. A shell or a
// full-screen program reads Ctrl+letter (^W deletes a word, ^A/^E move, ^R searches, ^D ends
// input, vim's ^W is its window prefix) and Alt+key (sent as Escape and the key), so those go to
// the program whenever the emulator turns them into input. Ctrl+Shift stays the window's, as in
// Linux terminals, except Ctrl+Shift+C and Ctrl+Shift+V, which copy and paste in the terminal;
// Cmd (macOS) stays the window's, and keys the emulator sends nothing for (Ctrl+1, Ctrl+`,
// Ctrl+Alt+arrows) keep their shortcuts.
import { commandRegistry } from '../../../shell/commands';
import { matchHotkey, type KeyLike } from '../../../shell/hotkeys';

export type TerminalKey = 'copy' | 'paste' | 'program';

// Keys that make a control character with Ctrl alone.
const CTRL_INPUT = /^(Key[A-Z]|Space|Digit[3-8]|BracketLeft|Backslash|BracketRight)$/;
// Keys that the emulator sends after an Escape with Alt.
const ALT_INPUT = /^(Key[A-Z]|Digit[0-9]|Space|Minus|Equal|BracketLeft|BracketRight|Backslash|Semicolon|Quote|Backquote|Comma|Period|Slash)$/;

/** The physical key as a KeyboardEvent code, also where only `key` is known (a letter or a digit). */
function codeOf(e: KeyLike): string {
  if (e.code) return e.code;
  const k = e.key.length === 1 ? e.key.toUpperCase() : '';
  if (/[A-Z]/.test(k)) return `Key${k}`;
  if (/[0-9]/.test(k)) return `Digit${k}`;
  return k === ' ' ? 'Space' : '';
}

/** What a key pressed in a focused terminal is for there, or null when it is the window's. */
export function terminalKey(e: KeyLike): TerminalKey | null {
  if (e.metaKey) return null;
  const code = codeOf(e);
  if (e.ctrlKey && e.shiftKey && !e.altKey) {
    if (code === 'KeyC') return 'copy';
    if (code === 'KeyV') return 'paste';
    return null;
  }
  if (e.altKey) return ALT_INPUT.test(code) ? 'program' : null;
  if (e.ctrlKey && !e.shiftKey) return CTRL_INPUT.test(code) ? 'program' : null;
  return null;
}

/**
 * The editor's navigation commands whose keys reach the editor from its terminals, as the
 * workstation's own keys do: Go to File, Switch Project and Find in Files. Ctrl+P and Ctrl+T are
 * the shell's too (previous line, swap letters); while the command cannot run (no project open)
 * the key stays the shell's.
 */
export const EDITOR_KEYS_FROM_TERMINAL: readonly string[] = ['file.openFile', 'project.switch', 'search.inFiles'];

/** Whether a key pressed in a terminal runs one of the editor's navigation commands instead. */
export function editorTakesKey(e: KeyLike, mac?: boolean): boolean {
  for (const id of EDITOR_KEYS_FROM_TERMINAL) {
    const hotkey = commandRegistry.get(id)?.hotkey;
    if (hotkey && matchHotkey(hotkey, e, mac) && commandRegistry.available(id)) return true;
  }
  return false;
}

/** What a terminal claims of a key before the page's shortcuts see it. */
export const terminalClaims = (e: KeyLike): boolean => terminalKey(e) !== null && !editorTakesKey(e);
