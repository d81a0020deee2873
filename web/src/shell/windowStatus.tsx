// A slot in a window's title bar that the app inside may fill (Folderra shows its save state).
import { createContext, useContext, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { create } from 'zustand';

export const WindowStatusSlot = createContext<HTMLElement | null>(null);

export function WindowStatus({ children }: { children: ReactNode }) {
  const slot = useContext(WindowStatusSlot);
  return slot ? createPortal(children, slot) : null;
}

/** Subtitles an app shows instead of its registered one while it names what it has open, by app id. */
export const useWindowSubtitles = create<Record<string, string | undefined>>(() => ({}));
