// Folderra's navigation: which view is shown and what is open in it. Not stored; every page load
// starts on Today.
import { create } from 'zustand';

export const VIEWS = [
  'today', 'brain', 'journal', 'projects', 'scanlark', 'learn', 'notes', 'mood', 'media', 'favorites', 'chats', 'database',
] as const;
export type ArchivesView = (typeof VIEWS)[number];

export interface ArchivesViewState {
  view: ArchivesView;
  databaseCollectionId: string | null;
  selectedNoteId: string | null;
  openNoteId: string | null;
  openProjectId: string | null;
  expandedProjectIds: Set<string>;
  openBoardId: string | null;
  previewingAssetId: string | null;
  selectedCollectionId: string | null;
  selectedTag: string | null;
  searchQuery: string;
  /** A note opened from a database view: its back button returns there. */
  databaseReturn: { noteId: string; collectionId: string } | null;
  noteCount: number;
  assetCount: number;
  chatCount: number;
  /** A short confirmation over the window ("[ NEW NOTE ]"), gone after 1.5 s. */
  hint: string | null;
  setView(view: ArchivesView): void;
  openDatabase(collectionId: string): void;
  expandProject(id: string, open?: boolean): void;
  showHint(text: string): void;
}

let hintTimer: ReturnType<typeof setTimeout> | undefined;

export const useArchivesView = create<ArchivesViewState>((set, get) => ({
  view: 'today',
  databaseCollectionId: null,
  selectedNoteId: null,
  openNoteId: null,
  openProjectId: null,
  expandedProjectIds: new Set(),
  openBoardId: null,
  previewingAssetId: null,
  selectedCollectionId: null,
  selectedTag: null,
  searchQuery: '',
  databaseReturn: null,
  noteCount: 0,
  assetCount: 0,
  chatCount: 0,
  hint: null,
  setView: (view) => set({ view }),
  openDatabase: (collectionId) => set({ databaseCollectionId: collectionId, view: 'database' }),
  expandProject(id, open = true) {
    const s = new Set(get().expandedProjectIds);
    if (open) s.add(id);
    else s.delete(id);
    set({ expandedProjectIds: s });
  },
  showHint(text) {
    clearTimeout(hintTimer);
    set({ hint: text });
    hintTimer = setTimeout(() => set({ hint: null }), 1500);
  },
}));

/** The names the toolbar's trail gives each view. */
export const VIEW_TITLES: Record<ArchivesView, string> = {
  today: 'Today', journal: 'Journal', projects: 'Projects', notes: 'Notes', mood: 'Mood boards', media: 'Media library',
  favorites: 'Favorites', chats: 'Past chats', database: 'Database', scanlark: 'Scanlark', learn: 'Learn', brain: 'Brain',
};
