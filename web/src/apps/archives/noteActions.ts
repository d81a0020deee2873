// What the views do with a note: rename, favourite, export, delete (a page with its subpages), and the
// context menu that offers it.
import { promptDialog } from '../../shell/dialogs';
import { errorText } from '../../shell/errors';
import type { MenuItem } from '../../shell/Menu';
import { toast } from '../../shell/toasts';
import { useNotes, type NoteRecord } from './notes';
import { confirmWarning, nounOf } from './plugin';
import { exportNoteMarkdown } from './today/flows';
import { useArchivesView } from './view';

const titleOf = (n: NoteRecord) => n.title || 'Untitled';

export async function renameNote(note: NoteRecord): Promise<void> {
  const title = await promptDialog({
    title: `Rename ${nounOf(note.kind)}`,
    placeholder: 'Title',
    initialValue: note.title,
    confirmLabel: 'Rename',
  });
  if (title === null) return;
  await useNotes.getState().saveTitle(note.id, title).catch(() => {});
}

export function toggleFavorite(note: NoteRecord): void {
  void useNotes.getState().toggleFavorite(note.id).catch(() => {});
}

/** Asks, then deletes the note; a project page goes with all its subpages. Answers whether it went. */
export async function deleteNote(note: NoteRecord): Promise<boolean> {
  const notes = useNotes.getState();
  if (note.kind === 'project') {
    if (!(await confirmWarning('Delete project', `Delete "${titleOf(note)}" and all its subpages? This cannot be undone.`))) return false;
    let gone: string[];
    try {
      gone = await notes.removeTree(note.id);
    } catch {
      return false;
    }
    const view = useArchivesView.getState();
    if (view.openProjectId && gone.includes(view.openProjectId)) {
      const first = useNotes.getState().list().find((n) => n.kind === 'project' && !n.parentId);
      useArchivesView.setState({ openProjectId: first?.id ?? null });
    }
    return true;
  }
  if (!(await confirmWarning(`Delete ${nounOf(note.kind)}`, `Delete "${titleOf(note)}"? This cannot be undone.`))) return false;
  try {
    await notes.remove(note.id);
  } catch {
    return false;
  }
  const view = useArchivesView.getState();
  if (view.openNoteId === note.id) useArchivesView.setState({ openNoteId: null });
  if (view.selectedNoteId === note.id) useArchivesView.setState({ selectedNoteId: null });
  return true;
}

/** Makes `id` a child of `parentId` (null: a root); refuses the page itself and its descendants. */
export async function moveProject(id: string, parentId: string | null): Promise<boolean> {
  if (parentId !== null && isSelfOrDescendant(parentId, id)) return false;
  const note = useNotes.getState().notes[id];
  if (!note || note.parentId === parentId) return false;
  try {
    await useNotes.getState().saveParent(id, parentId);
  } catch (e) {
    console.error('[vorne] re-parent failed', errorText(e));
    toast.error('Page was not moved', { body: errorText(e) });
    return false;
  }
  if (parentId) useArchivesView.getState().expandProject(parentId);
  return true;
}

/** Whether `candidate` is `rootId` or lies under it in the page tree. */
export function isSelfOrDescendant(candidate: string, rootId: string): boolean {
  const notes = useNotes.getState().notes;
  const seen = new Set<string>();
  for (let p: string | null | undefined = candidate; p && !seen.has(p); p = notes[p]?.parentId) {
    if (p === rootId) return true;
    seen.add(p);
  }
  return false;
}

export function noteMenu(note: NoteRecord, opts: { open?: () => void; extra?: MenuItem[] } = {}): MenuItem[] {
  return [
    ...(opts.open ? [{ label: 'Open', run: opts.open }] : []),
    { label: 'Rename', run: () => void renameNote(note) },
    { label: note.favorite ? 'Remove from favorites' : 'Add to favorites', run: () => toggleFavorite(note) },
    // The text as it is when chosen, not as it was when the menu opened.
    { label: 'Export as Markdown…', run: () => void exportNoteMarkdown(useNotes.getState().notes[note.id] ?? note) },
    ...(opts.extra ?? []),
    { separator: true },
    { label: 'Delete', danger: true, run: () => void deleteNote(note) },
  ];
}
