// The help viewer's open state: which section shows, remembered between openings.
import { create } from 'zustand';
import { HELP_SECTIONS } from './helpPages';

interface HelpState {
  open: boolean;
  sectionId: string;
  show(sectionId?: string): void;
  hide(): void;
  toggle(): void;
}

export const useHelp = create<HelpState>((set, get) => ({
  open: false,
  sectionId: HELP_SECTIONS[0].id,
  show(sectionId) {
    const known = sectionId && HELP_SECTIONS.some((s) => s.id === sectionId);
    set({ open: true, sectionId: known ? sectionId : get().sectionId });
  },
  hide: () => set({ open: false }),
  toggle: () => (get().open ? get().hide() : get().show()),
}));
