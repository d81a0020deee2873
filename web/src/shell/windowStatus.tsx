// A slot in a window's title bar that the app inside may fill (Folderra shows its save state).
import { createContext, useContext, type ReactNode } from 'react';
import { createPortal } from 'react-dom';

export const WindowStatusSlot = createContext<HTMLElement | null>(null);

export function WindowStatus({ children }: { children: ReactNode }) {
  const slot = useContext(WindowStatusSlot);
  return slot ? createPortal(children, slot) : null;
}
