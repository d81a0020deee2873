import { beforeEach, describe, expect, it, vi } from 'vitest';
import { openTestDb } from '../../lib/db/testDb';

const current: { t: ReturnType<typeof openTestDb> | null } = { t: null };
vi.mock('../../lib/transport', () => ({
  invoke: (cmd: string, args: Record<string, unknown>) => current.t!.invoke(cmd, args),
  listen: async () => () => {},
}));

vi.stubGlobal('window', { innerWidth: 1400, innerHeight: 900, addEventListener: () => {}, removeEventListener: () => {} });

const { registerBuiltinApps } = await import('../builtin');
const host = await import('../../shell/plugins');
const { pluginKernel, usePluginState } = await import('../../lib/plugins');
const { runUiAction } = await import('../../shell/uiActions');
const { internalEvents } = await import('../../lib/internalEvents');
const { commandRegistry } = await import('../../shell/commands');
const { collectRisks } = await import('../../shell/quit');
const { buildSnapshot: draftSnapshot } = await import('../../shell/drafts');
const { buildSnapshot } = await import('../../shell/contextSnapshot');
const { archivesBusy } = await import('../../lib/busy');
const { useWindows } = await import('../../shell/windows');
const { useNotes, resetNotesForTests } = await import('./notes');
const { useArchivesView } = await import('./view');
const plugin = await import('./plugin');
const { openLinkPicker, cancelLinkPicker } = await import('./NoteLinkPicker');
const { registerNoteEditorHandle, activeNoteEditor } = await import('../../shell/noteEditors');

const action = (kind: string, payload: unknown) => runUiAction({ kind, payload, runId: null });
const insert = (id: string, kind = 'note', title = id) =>
  current.t!.db.prepare("INSERT INTO notes (id, title, blocks_json, kind, created_at, updated_at) VALUES (?, ?, '[]', ?, 1, 1)").run(id, title, kind);

beforeEach(async () => {
  current.t = openTestDb();
  pluginKernel.reset();
  archivesBusy.clear();
  resetNotesForTests();
  useWindows.setState({ windows: [], focusedWindowId: null });
  useArchivesView.setState({ view: 'today', openNoteId: null, selectedNoteId: null, openProjectId: null });
  usePluginState.setState({ hydrated: false, disabledIds: [], busyIds: [], error: null });
  registerBuiltinApps();
  host.hydratePlugins({ version: 1, disabled: [] });
});

describe('open_note', () => {
  it('refuses a blank or 129-character id and opens a stored note in the view of its kind', async () => {
    await expect(action('open_note', { id: '  ' })).rejects.toThrow('open_note: invalid id');
    await expect(action('open_note', { id: 'x'.repeat(129) })).rejects.toThrow('open_note: invalid id');
    insert('J1', 'journal');
    insert('P1', 'project');
    await action('open_note', { id: ' J1 ' });
    expect([useArchivesView.getState().view, useArchivesView.getState().selectedNoteId]).toEqual(['journal', 'J1']);
    expect(useWindows.getState().windows.map((w) => w.app)).toEqual(['archives']);
    await action('open_note', { id: 'P1' });
    expect([useArchivesView.getState().view, useArchivesView.getState().openProjectId]).toEqual(['projects', 'P1']);
    // The payload's kind wins over the stored one.
    await action('open_note', { id: 'P1', kind: 'note' });
    expect([useArchivesView.getState().view, useArchivesView.getState().openNoteId]).toEqual(['notes', 'P1']);
    expect(buildSnapshot(5)).toMatchObject({ active_archives_view: 'notes', open_note: { id: 'P1', title: 'P1', kind: 'project' } });
  });

  it('is answered by the shell once the plug-in is disabled, and the note commands are gone', async () => {
    expect(commandRegistry.has('note.new')).toBe(true);
    expect(await host.setEnabled('@vorne/archives', false)).toBe(true);
    await expect(action('open_note', { id: 'X' })).rejects.toThrow('Archives plugin is disabled');
    expect(commandRegistry.has('note.new')).toBe(false);
    expect(buildSnapshot(5)).toMatchObject({ active_archives_view: null, open_note: null });
  });
});

describe('disabling and quitting', () => {
  it('refuses with unsaved notes first, then other work; the quit list counts the notes', async () => {
    const release = archivesBusy.set.bind(archivesBusy);
    release('scan', true, 'Wait for Scanlark analysis to finish before disabling the plugin.');
    expect(host.refusalReason('@vorne/archives')).toBe('Wait for Scanlark analysis to finish before disabling the plugin.');
    const n = await useNotes.getState().create();
    useNotes.getState().stageTitle(n.id, 'draft');
    expect(host.refusalReason('@vorne/archives')).toBe(plugin.UNSAVED_REFUSAL);
    expect(await host.setEnabled('@vorne/archives', false)).toBe(false);
    expect(collectRisks(true)).toContain('1 Archives note(s) have unsaved changes or pending writes. Use Save now or Retry save in the note.');
    expect(JSON.parse(draftSnapshot())).toEqual([{ kind: 'note', id: n.id, title: 'draft', blocksJson: '[]', plaintext: '', noteKind: 'note' }]);
    await useNotes.getState().flushNote(n.id);
    await vi.waitFor(() => expect(useNotes.getState().pendingWrites.size).toBe(0));
    expect(collectRisks(true).some((r) => r.includes('Archives note(s)'))).toBe(false);
  });
});

describe('reloads after agent tools', () => {
  it('reloads the notes 250 ms after the last matching tool result only', async () => {
    vi.useFakeTimers();
    try {
      insert('A1');
      internalEvents.dispatch('claude:tool-result', { toolName: 'xvorne_create_note' });
      internalEvents.dispatch('claude:tool-result', { toolName: 'vorne_create_mood_board' });
      await vi.advanceTimersByTimeAsync(1000);
      expect(useNotes.getState().notes.A1).toBeUndefined();
      internalEvents.dispatch('claude:tool-result', { toolName: 'mcp__vorne__vorne_create_note' });
      await vi.advanceTimersByTimeAsync(200);
      internalEvents.dispatch('claude:tool-result', { toolName: 'vorne_delete_note' });
      await vi.advanceTimersByTimeAsync(200);
      expect(useNotes.getState().notes.A1).toBeUndefined();
      await vi.advanceTimersByTimeAsync(100);
      await vi.waitFor(() => expect(useNotes.getState().notes.A1?.title).toBe('A1'));
      // A note restored from a recovery copy is read back at once.
      insert('R1');
      internalEvents.dispatch('vorne.notes.reload', null);
      await vi.waitFor(() => expect(useNotes.getState().notes.R1).toBeDefined());
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('media and boards', () => {
  it('reloads boards after board tools and assets after tag tools, each group on its own timer', async () => {
    const { useMoodBoards, useAssets } = await import('./media');
    useMoodBoards.setState({ boards: {}, members: {}, loaded: false });
    useAssets.setState({ assets: {}, loaded: false, taggingIds: new Set() });
    vi.useFakeTimers();
    try {
      current.t!.db.prepare("INSERT INTO mood_boards (id, title, created_at, updated_at) VALUES ('B1', 'Coast', 1, 1)").run();
      current.t!.db.prepare("INSERT INTO assets (id, kind, title, file_path, mime_type, size_bytes, original_name, created_at) VALUES ('A1', 'image', 'a.png', '/a.png', 'image/png', 1, 'a.png', 1)").run();
      internalEvents.dispatch('claude:tool-result', { toolName: 'mcp__vorne__vorne_add_to_mood_board' });
      await vi.advanceTimersByTimeAsync(200);
      internalEvents.dispatch('claude:tool-result', { toolName: 'vorne_attach_tag' });
      await vi.advanceTimersByTimeAsync(60);
      await vi.waitFor(() => expect(useMoodBoards.getState().boards.B1?.title).toBe('Coast'));
      expect(useAssets.getState().assets.A1).toBeUndefined();
      await vi.advanceTimersByTimeAsync(200);
      await vi.waitFor(() => expect(useAssets.getState().assets.A1?.title).toBe('a.png'));
      expect(useNotes.getState().loaded).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });

  it('"New Mood Board" creates an untitled board and opens it; tagging in flight keeps the plug-in on', async () => {
    const { useAssets } = await import('./media');
    await commandRegistry.run('mood.newBoard');
    const [board] = current.t!.db.prepare('SELECT id, title FROM mood_boards').all() as { id: string; title: string }[];
    expect(board.title).toBe('Untitled board');
    expect([useArchivesView.getState().view, useArchivesView.getState().openBoardId]).toEqual(['mood', board.id]);
    useAssets.setState({ taggingIds: new Set(['A1']) });
    expect(plugin.archivesRefusal()).toBe('Wait for Archives asset tagging to finish before disabling the plugin.');
    useAssets.setState({ taggingIds: new Set() });
    expect(plugin.archivesRefusal()).toBeNull();
  });
});

describe('note-link picker and editor handles', () => {
  it('answers an earlier request with nothing when opened again, and a cancel with nothing', async () => {
    const first = openLinkPicker('A');
    const second = openLinkPicker('A');
    expect(await first).toBeNull();
    cancelLinkPicker();
    expect(await second).toBeNull();
  });

  it('takes the newest editor as active and has none once it goes', () => {
    const handle = { insertLink: () => {}, focus: () => {}, getHTML: () => '' };
    const offA = registerNoteEditorHandle('A', handle);
    const offB = registerNoteEditorHandle('B', handle);
    expect(activeNoteEditor()?.noteId).toBe('B');
    offB();
    expect(activeNoteEditor()).toBeNull();
    offA();
  });
});
