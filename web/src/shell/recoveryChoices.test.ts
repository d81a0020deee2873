import { describe, it, expect, vi } from 'vitest';
import {
  choiceRunner, discardSession, exportCopy, restoreNote, readCopy, ACTION_FAILED, DISCARDED, EXPORTED, RESTORED,
  type ChoiceDeps,
} from './recoveryChoices';
import type { RecoverySession } from './drafts';
import type { NewNote } from '../lib/db/notes';

const session: RecoverySession = { session: 'S0', revision: 4, updated: 1, items: ['Plan', 'a.txt'] };
const note = { kind: 'note', id: 'n1', title: 'Plan', blocksJson: '[{"t":"p"}]', plaintext: 'plan', noteKind: 'journal' };

function fixture(answers: { confirm?: boolean; saveAs?: string | null; copy?: unknown; fail?: string } = {}) {
  const calls: unknown[][] = [];
  const notes: NewNote[] = [];
  let reloads = 0;
  const deps: ChoiceDeps = {
    invoke: async (cmd, args) => {
      calls.push([cmd, args]);
      if (cmd === answers.fail) throw 'Destination already exists';
      return cmd === 'drafts_read' ? (answers.copy ?? note) : null;
    },
    confirm: async (message, title, kind) => (calls.push(['confirm', title, kind, message]), answers.confirm ?? true),
    saveAs: async (title, name) => (calls.push(['saveAs', title, name]), answers.saveAs === undefined ? '/tmp/x' : answers.saveAs),
    insertNote: async (n) => void notes.push(n),
    reloadNotes: () => void reloads++,
    now: () => 1234,
    newId: () => 'NEWID',
  };
  return { deps, calls, notes, reloads: () => reloads };
}

describe('recovery choices', () => {
  it('discards a session only after the warning was approved', async () => {
    const declined = fixture({ confirm: false });
    expect(await discardSession(declined.deps, session)).toBeNull();
    expect(declined.calls).toEqual([[
      'confirm', 'Discard recovery copies', 'warning',
      'Permanently discard all 2 recovery copies in this session? This does not delete saved notes or files.',
    ]]);
    const approved = fixture();
    expect(await discardSession(approved.deps, session)).toBe(DISCARDED);
    expect(approved.calls.at(-1)).toEqual(['drafts_discard', { session: 'S0', revision: 4 }]);
  });

  it('discards an unreadable session as listed, saying nothing in it can be restored', async () => {
    const f = fixture();
    const damaged: RecoverySession = { session: 'S1', revision: 0, updated: 0, items: [], error: 'Unreadable or unsupported recovery copy; preserve the original file' };
    expect(await discardSession(f.deps, damaged)).toBe(DISCARDED);
    expect(f.calls).toEqual([
      ['confirm', 'Discard recovery copies', 'warning',
        'Permanently discard this unreadable recovery session? Nothing in it can be restored. This does not delete saved notes or files.'],
      ['drafts_discard', { session: 'S1', revision: 0 }],
    ]);
  });

  it.each([
    ['a file', { kind: 'file', path: '/p', contents: 'c' }, 'recovered-copy.txt'],
    ['a note', note, 'recovered-note.json'],
  ])('exports %s to a new file the user named, and nothing when cancelled', async (_n, copy, name) => {
    const f = fixture();
    expect(await exportCopy(f.deps, session, 1, copy as never)).toBe(EXPORTED);
    expect(f.calls).toEqual([
      ['saveAs', 'Save recovery to a NEW file', name],
      ['drafts_export', { session: 'S0', revision: 4, index: 1, destination: '/tmp/x' }],
    ]);
    const cancelled = fixture({ saveAs: null });
    expect(await exportCopy(cancelled.deps, session, 1, copy as never)).toBeNull();
    expect(cancelled.calls).toHaveLength(1);
  });

  it('restores a note as a new note from a fresh read, leaving the copy in place', async () => {
    const f = fixture({ copy: { ...note, title: '' } });
    expect(await restoreNote(f.deps, session, 0)).toBe(RESTORED);
    expect(f.calls.map((c) => c[0])).toEqual(['confirm', 'drafts_read']);
    expect(f.notes).toEqual([{
      id: 'NEWID', title: 'Recovered · Untitled', blocks_json: '[{"t":"p"}]', plaintext: 'plan', parent_id: null,
      kind: 'journal', location: '', collection_id: null, created_at: 1234, updated_at: 1234,
    }]);
    expect(f.reloads()).toBe(1);
    await expect(readCopy(fixture({ copy: { kind: 'other' } }).deps, session, 0)).rejects.toThrow();
  });

  it('runs one choice at a time and turns any failure into the one alert text', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const busy: boolean[] = [];
    const runner = choiceRunner((b) => void busy.push(b));
    const f = fixture({ fail: 'drafts_export' });
    let finish: (v: string) => void = () => {};
    const first = runner.run(() => new Promise((r) => (finish = r)));
    expect(await runner.run(async () => 'second')).toBeNull();
    finish('done');
    expect(await first).toEqual({ feedback: 'done', alert: null });
    expect(await runner.run(() => exportCopy(f.deps, session, 1, note as never))).toEqual({ feedback: null, alert: ACTION_FAILED });
    expect(busy).toEqual([true, false, true, false]);
    vi.restoreAllMocks();
  });
});
