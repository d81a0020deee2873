// What the user can do with a recovered copy. Nothing here overwrites a note or a file: a copy
// leaves the store only as a new file or a new note, and only an explicit discard removes it.
import { invoke } from '../lib/transport';
import { insertNote, type NewNote } from '../lib/db/notes';
import { internalEvents } from '../lib/internalEvents';
import { ulid } from '../lib/ulid';
import type { RecoveryCopy, RecoverySession } from './drafts';

export const ACTION_FAILED =
  'Recovery action could not be confirmed. Reload the list and check your destination before retrying. File exports require an unused filename.';
export const DISCARDED = 'Selected session discarded. Saved notes and files were not deleted.';
export const EXPORTED = 'Recovery copy exported to a new file. The retained source is unchanged.';
export const RESTORED = 'Recovered note created. Open Archives to review it. The retained source is unchanged.';

export interface ChoiceDeps {
  invoke(cmd: string, args: object): Promise<unknown>;
  /** The native confirmation; true when the first button was chosen. */
  confirm(message: string, title: string, kind?: 'warning'): Promise<boolean>;
  /** The native save dialog; null when cancelled. */
  saveAs(title: string, defaultPath: string): Promise<string | null>;
  insertNote(note: NewNote): Promise<void>;
  reloadNotes(): void;
  now(): number;
  newId(): string;
}

export const defaultChoiceDeps: ChoiceDeps = {
  invoke: (cmd, args) => invoke(cmd, args),
  confirm: (message, title, kind) =>
    invoke<boolean>('plugin:dialog|message', { message, title, ...(kind ? { kind } : {}), buttons: 'OkCancel' }),
  saveAs: (title, defaultPath) => invoke<string | null>('plugin:dialog|save', { title, defaultPath }),
  insertNote,
  // The notes store, when its app is enabled, reloads on this.
  reloadNotes: () => internalEvents.dispatch('vorne.notes.reload', null),
  now: () => Date.now(),
  newId: () => ulid(),
};

const at = (s: RecoverySession, index: number) => ({ session: s.session, revision: s.revision, index });

export async function readCopy(deps: ChoiceDeps, s: RecoverySession, index: number): Promise<RecoveryCopy> {
  const copy = (await deps.invoke('drafts_read', at(s, index))) as RecoveryCopy;
  if (!copy || (copy.kind !== 'note' && copy.kind !== 'file')) throw new Error('unreadable recovery copy');
  return copy;
}

/** Null when the user declined. */
export async function discardSession(deps: ChoiceDeps, s: RecoverySession): Promise<string | null> {
  const ok = await deps.confirm(
    s.error
      ? 'Permanently discard this unreadable recovery session? Nothing in it can be restored. This does not delete saved notes or files.'
      : `Permanently discard all ${s.items.length} recovery copies in this session? This does not delete saved notes or files.`,
    'Discard recovery copies',
    'warning',
  );
  if (!ok) return null;
  await deps.invoke('drafts_discard', { session: s.session, revision: s.revision });
  return DISCARDED;
}

export async function exportCopy(
  deps: ChoiceDeps,
  s: RecoverySession,
  index: number,
  copy: RecoveryCopy,
): Promise<string | null> {
  const name = copy.kind === 'file' ? 'recovered-copy.txt' : 'recovered-note.json';
  const destination = await deps.saveAs('Save recovery to a NEW file', name);
  if (typeof destination !== 'string' || destination === '') return null;
  await deps.invoke('drafts_export', { ...at(s, index), destination });
  return EXPORTED;
}

export async function restoreNote(deps: ChoiceDeps, s: RecoverySession, index: number): Promise<string | null> {
  const ok = await deps.confirm(
    'Create a new recovered note? The original note and recovery copy will stay unchanged.',
    'Restore as new note',
  );
  if (!ok) return null;
  // Read again: the copy shown may be older than what the store holds now.
  const copy = await readCopy(deps, s, index);
  if (copy.kind !== 'note') throw new Error('not a note');
  const now = deps.now();
  await deps.insertNote({
    id: deps.newId(),
    title: `Recovered · ${copy.title || 'Untitled'}`,
    blocks_json: copy.blocksJson,
    plaintext: copy.plaintext,
    parent_id: null,
    kind: copy.noteKind,
    location: '',
    collection_id: null,
    created_at: now,
    updated_at: now,
  });
  deps.reloadNotes();
  return RESTORED;
}

export interface ChoiceOutcome {
  feedback: string | null;
  alert: string | null;
}

/** Runs one choice at a time; a choice asked for while another runs is ignored. */
export function choiceRunner(onBusy: (busy: boolean) => void = () => {}) {
  let busy = false;
  return {
    get busy() {
      return busy;
    },
    async run(choice: () => Promise<string | null>): Promise<ChoiceOutcome | null> {
      if (busy) return null;
      busy = true;
      onBusy(true);
      try {
        return { feedback: await choice(), alert: null };
      } catch (e) {
        console.error('[vorne] recovery action failed', e);
        return { feedback: null, alert: ACTION_FAILED };
      } finally {
        busy = false;
        onBusy(false);
      }
    },
  };
}
