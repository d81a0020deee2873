// Folderra as a plug-in: what it adds to the desktop while it is enabled (commands, the link
// picker, the "open_note" action, reloads after agent tools, its draft copies and quit risks) and
// the checks that keep it on while work would be lost.
import { archivesBusy } from '../../lib/busy';
import { select } from '../../lib/db';
import { countNotes } from '../../lib/db/notes';
import { internalEvents } from '../../lib/internalEvents';
import { lazyChunk } from '../../lib/chunks';
import { invoke } from '../../lib/transport';
import type { PluginContext } from '../../lib/plugins';
import { commandRegistry } from '../../shell/commands';
import { addSnapshotPart } from '../../shell/contextSnapshot';
import { addRecoverySource, type RecoveryCopy } from '../../shell/drafts';
import { errorText } from '../../shell/errors';
import { codeEditorNoteTabs, provideLinkPicker, provideNoteEditor, activeNoteEditor, type NoteEditorProps } from '../../shell/noteEditors';
import { overlayRegistry } from '../../shell/overlays';
import { addQuitRisks, RISK_ORDER } from '../../shell/quit';
import { toast } from '../../shell/toasts';
import { uiActions } from '../../shell/uiActions';
import { useWindows } from '../../shell/windows';
import { provideArchiveSearch } from '../../shell/spotlight/sources';
import { setNoteAutoTagEnabled, scheduleNoteAutoTag, noteAutoTagBusy } from './autoTag';
import { NoteLinkPicker, openLinkPicker, cancelLinkPicker } from './NoteLinkPicker';
import { blocksJsonOf, setAfterSaveHooks, useNotes, type NoteKind, type NoteRecord } from './notes';
import { useArchivesView } from './view';
import { endHold, focusTitleOf, holdTyping } from './newNoteFocus';
import { useCollections } from './database';
import { assetTaggingBusy, useAssets, useMoodBoards } from './media';
import { AskArchiveHost } from './search/AskArchiveHost';
import { askBusy, useAskArchive } from './search/ask';
import { backfill, BACKFILL_DELAY_MS, hybridSearch, indexerEnabled, removeEmbedding, scheduleEmbedding, setIndexerEnabled } from './search/indexer';
import { assetText, noteEmbeddingText } from './search/text';
import { readRipEvent, useScanlarkWebsites } from './scanlark/websites/store';
import { exportOpenNoteToPdf, finishCutShortImport, openDailyNote } from './today/flows';
import { hideTodayOverlays, QuickCaptureHost, showQuickCapture, showTemplatePicker, TemplatePickerHost } from './today/Overlays';

export const PLUGIN_ID = '@vorne/archives';

export const UNSAVED_REFUSAL =
  'Archives has unsaved notes. Open the note and use Save now or Retry save before disabling the plugin.';
export const AUTO_TAG_REFUSAL = 'Wait for Archives automatic tagging to finish before disabling the plugin.';
export const ASSET_TAG_REFUSAL = 'Wait for Archives asset tagging to finish before disabling the plugin.';
export const ASK_REFUSAL = 'Wait for Ask your Archive to finish before disabling the plugin.';

/** Why Folderra may not be disabled now, the first reason that applies. */
export function archivesRefusals(): string[] {
  const out: string[] = [];
  if (askBusy()) out.push(ASK_REFUSAL);
  if (useNotes.getState().pendingWrites.size > 0) out.push(UNSAVED_REFUSAL);
  if (noteAutoTagBusy()) out.push(AUTO_TAG_REFUSAL);
  if (assetTaggingBusy()) out.push(ASSET_TAG_REFUSAL);
  const busyReason = archivesBusy.reason();
  if (busyReason) out.push(busyReason);
  return out;
}

export const archivesRefusal = (): string | null => archivesRefusals()[0] ?? null;

export const notesQuitRisk = (n: number) =>
  `${n} Archives note(s) have unsaved changes or pending writes. Use Save now or Retry save in the note.`;

const NOUNS: Record<NoteKind, string> = { note: 'note', journal: 'entry', project: 'project' };
export const nounOf = (kind: NoteKind) => NOUNS[kind];

/** Opens Folderra with the note in the view of its kind. */
export function openNoteInView(id: string, kind?: NoteKind): void {
  const k = kind ?? useNotes.getState().notes[id]?.kind ?? 'note';
  useWindows.getState().openApp('archives');
  if (k === 'project') {
    const view = useArchivesView.getState();
    // Every ancestor opens so that the page can be seen in the tree.
    const expanded = new Set(view.expandedProjectIds);
    for (let p = useNotes.getState().notes[id]?.parentId; p && !expanded.has(p); p = useNotes.getState().notes[p]?.parentId) expanded.add(p);
    useArchivesView.setState({ view: 'projects', openProjectId: id, expandedProjectIds: expanded });
  } else if (k === 'journal') useArchivesView.setState({ view: 'journal', selectedNoteId: id });
  else useArchivesView.setState({ view: 'notes', openNoteId: id, databaseReturn: null });
}

const CREATE_FAILURES: Record<NoteKind, [log: string, title: string]> = {
  note: ['note create failed', 'Note was not created'],
  journal: ['note create failed', 'Journal entry was not created'],
  project: ['project create failed', 'Project was not created'],
};

// Creations under way, by kind and parent: a second press meanwhile gets the same note.
const creating = new Map<string, Promise<NoteRecord | null>>();

/**
 * Creates a note of the kind and opens it with the caret in its title; a failure says so and
 * changes nothing.
 */
export function createAndOpen(kind: NoteKind, parentId: string | null = null): Promise<NoteRecord | null> {
  const key = `${kind}\u0000${parentId ?? ''}`;
  const running = creating.get(key);
  if (running) return running;
  holdTyping();
  const run = (async () => {
    try {
      const note = await useNotes.getState().create(parentId, kind);
      if (parentId) useArchivesView.getState().expandProject(parentId);
      focusTitleOf(note.id);
      openNoteInView(note.id, kind);
      return note;
    } catch (e) {
      endHold();
      const [log, title] = parentId ? ['subpage create failed', 'Subpage was not created'] : CREATE_FAILURES[kind];
      console.error(`[vorne] ${log}`, errorText(e));
      toast.error(title, { body: errorText(e) });
      return null;
    } finally {
      creating.delete(key);
    }
  })();
  creating.set(key, run);
  return run;
}

async function refreshCounts(): Promise<void> {
  try {
    useArchivesView.setState({ noteCount: await countNotes() });
  } catch (e) {
    console.error('[vorne] note count failed', errorText(e));
  }
  try {
    const rows = await select<{ n: number }>('SELECT COUNT(*) AS n FROM chats');
    useArchivesView.setState({ chatCount: Number(rows[0]?.n ?? 0) });
  } catch (e) {
    console.error('[vorne] chat count failed', errorText(e));
  }
}

/** Folderra's data load, at start-up and whenever the plug-in is enabled again. */
export async function loadArchives(): Promise<void> {
  await Promise.all([
    // An import the app quit in the middle of is finished once the notes are read.
    useNotes.getState().load().then(() => void finishCutShortImport()),
    useAssets.getState().load().then(() => useArchivesView.setState({ assetCount: Object.keys(useAssets.getState().assets).length })),
    useMoodBoards.getState().load(),
    useCollections.getState().load(),
    refreshCounts(),
  ]);
  // The semantic index catches up a little after the window has what it shows.
  clearTimeout(backfillTimer);
  backfillTimer = setTimeout(() => {
    if (indexerEnabled()) void backfill();
  }, BACKFILL_DELAY_MS);
}

let backfillTimer: ReturnType<typeof setTimeout> | undefined;

/** The text the index holds for a note or an asset, read when its update runs. */
function currentText(kind: 'note' | 'asset', id: string): string | null {
  if (kind === 'note') {
    const n = useNotes.getState().notes[id];
    return n ? noteEmbeddingText(n.title, n.plaintext) : null;
  }
  const a = useAssets.getState().assets[id];
  return a ? assetText(a.title, a.originalName, a.tags) : null;
}

const NOTE_TOOLS = ['vorne_create_note', 'vorne_update_note_body', 'vorne_delete_note'];
const BOARD_TOOLS = ['vorne_create_mood_board', 'vorne_add_to_mood_board'];
const TAG_TOOLS = ['vorne_attach_tag'];
export const toolMatches = (name: string, tool: string) => name === tool || name.endsWith(`__${tool}`);
export const RELOAD_DELAY_MS = 250;

export const OPEN_NOTE_INVALID = 'open_note: invalid id';

export async function openNoteAction(payload: unknown, check: () => void): Promise<null> {
  const p = typeof payload === 'object' && payload !== null ? (payload as Record<string, unknown>) : {};
  const id = typeof p.id === 'string' ? p.id.trim() : '';
  if (id.length < 1 || id.length > 128) throw new Error(OPEN_NOTE_INVALID);
  await useNotes.getState().load();
  check();
  const kind = p.kind === 'journal' || p.kind === 'project' || p.kind === 'note' ? p.kind : undefined;
  openNoteInView(id, kind);
  return null;
}

function recoveryCopies(): RecoveryCopy[] {
  const { drafts, notes } = useNotes.getState();
  const out: RecoveryCopy[] = [];
  for (const [id, draft] of Object.entries(drafts)) {
    const n = notes[id];
    if (!n || n.readError || draft.fromSource) continue;
    out.push({ kind: 'note', id, title: n.title, blocksJson: blocksJsonOf(n.blocks), plaintext: n.plaintext, noteKind: n.kind });
  }
  return out;
}

const LazyNoteEditor = lazyChunk<NoteEditorProps>(() => import('./NoteEditor'));

/** Whether the code editor's focused tab is a note tab. */
const noteTabFocused = () => codeEditorNoteTabs()?.focusedNoteId() != null;

export function activateArchives({ subscriptions: subs }: PluginContext): void {
  setNoteAutoTagEnabled(true);
  subs.add(() => setNoteAutoTagEnabled(false));
  subs.add(setAfterSaveHooks({ scheduleAutoTag: scheduleNoteAutoTag }));
  setIndexerEnabled(true);
  subs.add(() => {
    setIndexerEnabled(false);
    clearTimeout(backfillTimer);
  });
  subs.add(provideArchiveSearch((query, limit) => hybridSearch(query, limit)));
  subs.add(
    setAfterSaveHooks({
      scheduleEmbedding: (kind, id) => scheduleEmbedding(kind, id, () => currentText(kind, id)),
      deleteEmbedding: (kind, id) => removeEmbedding(kind, id),
    }),
  );
  subs.add(provideNoteEditor(LazyNoteEditor));
  subs.add(provideLinkPicker(openLinkPicker));
  subs.add(() => cancelLinkPicker());
  subs.add(() => archivesBusy.clear());
  subs.add(overlayRegistry.register(PLUGIN_ID, 'archives.quickCapture', { order: 100, component: QuickCaptureHost }));
  subs.add(overlayRegistry.register(PLUGIN_ID, 'archives.templatePicker', { order: 110, component: TemplatePickerHost }));
  subs.add(overlayRegistry.register(PLUGIN_ID, 'archives.askArchive', { order: 120, component: AskArchiveHost }));
  subs.add(overlayRegistry.register(PLUGIN_ID, 'archives.noteLinkPicker', { order: 130, component: NoteLinkPicker }));
  subs.add(() => {
    hideTodayOverlays();
    useAskArchive.getState().close();
  });

  const command = (c: Parameters<typeof commandRegistry.register>[0]) =>
    subs.add(commandRegistry.register({ group: 'Notes', ...c }, PLUGIN_ID));
  command({ id: 'note.quickCapture', label: 'Quick Capture', hotkey: 'mod+shift+n', keywords: ['capture', 'inbox', 'quick', 'jot'], run: showQuickCapture });
  command({
    id: 'note.askArchive', label: 'Ask your Archive', hotkey: 'mod+shift+a', keywords: ['ask', 'question', 'search', 'archive'],
    run: () => useAskArchive.getState().show(),
  });
  command({ id: 'note.newFromTemplate', label: 'New from Template…', keywords: ['template', 'meeting', 'daily', 'brief', 'reading'], run: showTemplatePicker });
  command({ id: 'note.exportPdf', label: 'Export Note to PDF', keywords: ['pdf', 'print', 'export'], run: () => exportOpenNoteToPdf() });
  command({ id: 'note.dailyNote', label: "Open Today's Note", hotkey: 'mod+shift+d', keywords: ['today', 'daily', 'journal'], run: () => void openDailyNote() });
  command({
    id: 'archives.brain', label: 'Open Brain Graph', keywords: ['brain', 'graph', 'knowledge'],
    run: () => {
      useWindows.getState().openApp('archives');
      useArchivesView.setState({ view: 'brain' });
      useArchivesView.getState().showHint('[ BRAIN ]');
    },
  });
  command({
    id: 'note.new', label: 'New Note', hotkey: 'mod+n', keywords: ['note', 'create', 'new'],
    run: async () => {
      if (await createAndOpen('note')) useArchivesView.getState().showHint('[ NEW NOTE ]');
    },
  });
  command({
    id: 'note.newJournal', label: 'New Journal Entry', keywords: ['journal', 'entry', 'diary'],
    run: async () => {
      if (await createAndOpen('journal')) useArchivesView.getState().showHint('[ NEW JOURNAL ENTRY ]');
    },
  });
  command({
    id: 'note.newProject', label: 'New Project', keywords: ['project', 'page'],
    run: async () => {
      if (await createAndOpen('project')) useArchivesView.getState().showHint('[ NEW PROJECT ]');
    },
  });
  command({
    id: 'note.delete', label: 'Delete Note', keywords: ['note', 'delete', 'remove'], when: noteTabFocused,
    run: async () => {
      const id = codeEditorNoteTabs()?.focusedNoteId();
      const note = id ? useNotes.getState().notes[id] : undefined;
      if (!note) return;
      if (!(await confirmWarning('Delete note', `Delete "${note.title || 'Untitled'}"? This cannot be undone.`))) return;
      await useNotes.getState().remove(note.id);
    },
  });
  command({
    id: 'note.linkInsert', label: 'Insert Note Link', hotkey: 'mod+p', keywords: ['link', 'note', 'insert'], when: noteTabFocused,
    run: () => insertPickedLink(),
  });

  command({
    id: 'mood.newBoard', label: 'New Mood Board', keywords: ['mood', 'board', 'moodboard', 'create'],
    run: async () => {
      try {
        const b = await useMoodBoards.getState().create('Untitled board');
        useWindows.getState().openApp('archives');
        useArchivesView.setState({ view: 'mood', openBoardId: b.id });
        useArchivesView.getState().showHint('[ NEW MOOD BOARD ]');
      } catch (e) {
        console.error('[vorne] create board failed', errorText(e));
        toast.error('Board was not created', { body: errorText(e) });
      }
    },
  });

  subs.add(uiActions.register(PLUGIN_ID, 'open_note', openNoteAction));

  // Each group of tools reloads what it changed, 250 ms after the group's last call.
  const groups: { tools: string[]; reload: () => Promise<unknown> }[] = [
    { tools: NOTE_TOOLS, reload: () => Promise.all([useNotes.getState().load(), refreshCounts()]) },
    { tools: BOARD_TOOLS, reload: () => useMoodBoards.getState().load() },
    { tools: TAG_TOOLS, reload: () => useAssets.getState().load() },
  ];
  const reloadTimers = new Map<number, ReturnType<typeof setTimeout>>();
  subs.add(() => reloadTimers.forEach((t) => clearTimeout(t)));
  subs.add(
    internalEvents.register(PLUGIN_ID, 'archives.toolResult', 'claude:tool-result', (payload) => {
      const name = typeof payload === 'object' && payload !== null ? (payload as { toolName?: unknown }).toolName : undefined;
      if (typeof name !== 'string') return;
      groups.forEach((g, i) => {
        if (!g.tools.some((t) => toolMatches(name, t))) return;
        clearTimeout(reloadTimers.get(i));
        reloadTimers.set(i, setTimeout(() => void g.reload(), RELOAD_DELAY_MS));
      });
    }),
  );

  // A note restored from a recovery copy is written by the shell; the store reads it back.
  subs.add(internalEvents.register(PLUGIN_ID, 'archives.notesReload', 'vorne.notes.reload', () => loadArchives()));
  subs.add(
    internalEvents.register(PLUGIN_ID, 'archives.websiteRip', 'scanlark:website', (payload) => {
      const e = readRipEvent(payload);
      if (e) useScanlarkWebsites.getState().applyEvent(e);
    }),
  );
  subs.add(
    addRecoverySource({
      kind: 'note',
      copies: recoveryCopies,
      subscribe: (cb) =>
        useNotes.subscribe((s, prev) => {
          if (s.drafts !== prev.drafts || (s.notes !== prev.notes && Object.keys(s.drafts).length > 0)) cb();
        }),
    }),
  );
  subs.add(
    addQuitRisks(() => {
      const n = useNotes.getState().pendingWrites.size;
      return n > 0 ? [notesQuitRisk(n)] : [];
    }, RISK_ORDER.notes),
  );
  subs.add(
    addSnapshotPart({
      build(focusedApp) {
        if (focusedApp !== 'archives') return {};
        const v = useArchivesView.getState();
        const id = v.view === 'notes' ? v.openNoteId : v.view === 'journal' ? v.selectedNoteId : v.view === 'projects' ? v.openProjectId : null;
        const note = id ? useNotes.getState().notes[id] : undefined;
        return {
          active_archives_view: v.view,
          open_note: note ? { id: note.id, title: note.title || 'Untitled', kind: note.kind } : null,
        };
      },
      subscribe(cb) {
        const a = useArchivesView.subscribe(cb);
        const b = useNotes.subscribe((s, prev) => s.notes !== prev.notes && cb());
        return () => {
          a();
          b();
        };
      },
    }),
  );
  // Note tabs cannot outlive the app that edits them.
  subs.add(() => {
    const tabs = codeEditorNoteTabs();
    if (tabs) for (const id of Object.keys(useNotes.getState().notes)) tabs.close(id);
  });
}

/** Asks with the shell's native warning box; answers whether the user chose OK. */
export async function confirmWarning(title: string, message: string): Promise<boolean> {
  try {
    return (await invoke<boolean>('plugin:dialog|message', { title, message, kind: 'warning', okLabel: 'OK', cancelLabel: 'Cancel' })) === true;
  } catch (e) {
    toast.error(title, { body: errorText(e) });
    return false;
  }
}

/** Opens the link picker for the active editor and inserts the chosen link there. */
export async function insertPickedLink(): Promise<void> {
  const target = activeNoteEditor();
  if (!target) return;
  const picked = await openLinkPicker(target.noteId);
  if (!picked) return;
  // The editor may have gone while the picker was open.
  if (activeNoteEditor() === target) target.handle.insertLink(picked.href, picked.title);
}
