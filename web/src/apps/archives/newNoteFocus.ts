// A new note, entry or page takes the caret in its title. Between the press that makes it and the
// moment its title can take the caret, what the user types is kept for the title: otherwise Space
// or Return would press the create button again and the first letters would be lost.
import { create } from 'zustand';

// How long a made note's editor may take to show before typing goes its usual way again.
const SHOW_LIMIT_MS = 10_000;

/** The note whose title takes the caret when its editor shows (it may already be showing). */
export const useTitleFocus = create<{ id: string | null }>(() => ({ id: null }));

let typed = '';
let release: (() => void) | null = null;
let limit: ReturnType<typeof setTimeout> | undefined;

const editable = (t: EventTarget | null) =>
  t instanceof HTMLElement && (t.isContentEditable || t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.tagName === 'SELECT');

/** Starts keeping what is typed, until the new note's title takes it. */
export function holdTyping(): void {
  if (release || typeof window === 'undefined') return;
  typed = '';
  // The pressed button would otherwise take Space and Return once the hold ends.
  const active = document.activeElement;
  if (active instanceof HTMLButtonElement) active.blur();
  const onKey = (e: KeyboardEvent) => {
    if (e.defaultPrevented || e.ctrlKey || e.metaKey || e.altKey || e.isComposing || editable(e.target)) return;
    if (e.key.length === 1) typed += e.key;
    else if (e.key === 'Backspace') typed = typed.slice(0, -1);
    else if (e.key !== 'Enter') return;
    e.preventDefault();
    e.stopPropagation();
  };
  const away = () => endHold();
  window.addEventListener('keydown', onKey, true);
  window.addEventListener('pointerdown', away, true);
  release = () => {
    window.removeEventListener('keydown', onKey, true);
    window.removeEventListener('pointerdown', away, true);
  };
}

/** Stops keeping typed text; a note still waiting for the caret gets it without that text. */
export function endHold(): void {
  clearTimeout(limit);
  release?.();
  release = null;
  typed = '';
}

/** The note is made: its title takes the caret (and what was typed) as soon as it shows. */
export function focusTitleOf(id: string): void {
  clearTimeout(limit);
  limit = setTimeout(endHold, SHOW_LIMIT_MS);
  useTitleFocus.setState({ id });
}

/** For the title of `id`: null when it was not asked to take the caret, else the text typed meanwhile. */
export function takeTitleFocus(id: string): string | null {
  if (useTitleFocus.getState().id !== id) return null;
  useTitleFocus.setState({ id: null });
  const text = typed;
  endHold();
  return text;
}
