// How a note's editor, its links and the code editor's note tabs meet without one app importing
// another: Folderra provides the editor component, the note opener and the link picker; the code
// editor provides its note tabs. Each provider registers here and its result removes it again.
import type { ComponentType } from 'react';
import { create } from 'zustand';
import { useWindows } from './windows';

export interface NoteEditorProps {
  noteId: string;
  /** A host's place for the save status (a code-editor note tab); without one it shows inline. */
  statusSlot?: HTMLElement | null;
}

interface EditorComponentState {
  component: ComponentType<NoteEditorProps> | null;
}

export const useNoteEditorComponent = create<EditorComponentState>(() => ({ component: null }));

export function provideNoteEditor(component: ComponentType<NoteEditorProps>): () => void {
  useNoteEditorComponent.setState({ component });
  return () => {
    if (useNoteEditorComponent.getState().component === component) useNoteEditorComponent.setState({ component: null });
  };
}

/** The commands an open editor answers; the one registered last is the active editor. */
export interface NoteEditorHandle {
  insertLink(href: string, text: string): void;
  /** Puts the caret at the end of the body. */
  focus(): void;
  getHTML(): Promise<string> | string;
}

// Only the newest registration is active: when it goes, no older one takes over.
let active: { noteId: string; handle: NoteEditorHandle } | null = null;

export function registerNoteEditorHandle(noteId: string, handle: NoteEditorHandle): () => void {
  const entry = { noteId, handle };
  active = entry;
  return () => {
    if (active === entry) active = null;
  };
}

export const activeNoteEditor = () => active;

/**
 * Puts the caret in the note's body as soon as its editor is shown, also when it is still to be
 * mounted, and holds it there while the window that shows it comes forward.
 */
export function focusNoteEditor(noteId: string, frames = 120): void {
  if (typeof document === 'undefined' || typeof requestAnimationFrame !== 'function') return;
  let settled = 0;
  // Once the user brings another window forward, the keys are theirs to place.
  const front = useWindows.getState().focusedWindowId;
  const step = () => {
    if (useWindows.getState().focusedWindowId !== front) return;
    if (active?.noteId === noteId) {
      const el = document.activeElement;
      if (el instanceof HTMLElement && el.isContentEditable) {
        if (++settled >= 2) return;
      } else active.handle.focus();
    }
    if (--frames > 0) requestAnimationFrame(step);
  };
  step();
}

/** Opens a note by id where its app shows it; answers false when it does not know the note. */
export type NoteOpener = (noteId: string) => boolean;
let opener: NoteOpener | null = null;

export function setNoteOpener(fn: NoteOpener): () => void {
  opener = fn;
  return () => {
    if (opener === fn) opener = null;
  };
}

export const noteOpener = (): NoteOpener | null => opener;

/** What the code editor does with note tabs; registered while its plug-in is active. */
export interface NoteTabs {
  /** The note of the focused tab of the workspace, when that tab is a note tab. */
  focusedNoteId(): string | null;
  open(noteId: string): void;
  openAsset(path: string): void;
  close(noteId: string): void;
  relabel(noteId: string, title: string): void;
}

let noteTabs: NoteTabs | null = null;

export function provideNoteTabs(tabs: NoteTabs): () => void {
  noteTabs = tabs;
  return () => {
    if (noteTabs === tabs) noteTabs = null;
  };
}

export const codeEditorNoteTabs = (): NoteTabs | null => noteTabs;

/** The note-link picker's answer: the link address and the note's title. */
export interface PickedLink {
  href: string;
  title: string;
}

export type LinkPicker = (excludeNoteId: string | null) => Promise<PickedLink | null>;
let picker: LinkPicker | null = null;

export function provideLinkPicker(fn: LinkPicker): () => void {
  picker = fn;
  return () => {
    if (picker === fn) picker = null;
  };
}

export const noteLinkPicker = (): LinkPicker | null => picker;
