// The editor plug-in's life: what activation registers (commands, agent actions, the layout saver,
// the file watcher root, refresh events, quit and recovery sources, the context snapshot), what its
// start-up load reads, and why it may refuse to be disabled.
import { ulid } from '../../lib/ulid';
import { editorBusy } from '../../lib/busy';
import { internalEvents } from '../../lib/internalEvents';
import { invoke } from '../../lib/transport';
import { nativeCommands } from '../../lib/commands.generated';
import { isEnabled, type PluginContext } from '../../lib/plugins';
import { setWorkspaceLayout, getWorkspaceLayout } from '../../lib/db/projects';
import { loadEditorStartup } from '../../lib/state/editor';
import { commandRegistry, type Command } from '../../shell/commands';
import { uiActions } from '../../shell/uiActions';
import { useWindows } from '../../shell/windows';
import { addQuitRisks, addQuitFlush, RISK_ORDER } from '../../shell/quit';
import { addRecoverySource, MAX_COPY_BYTES, useRecovery, type RecoverySession } from '../../shell/drafts';
import { defaultChoiceDeps, readCopy } from '../../shell/recoveryChoices';
import { addSnapshotPart } from '../../shell/contextSnapshot';
import { provideNoteTabs } from '../../shell/noteEditors';
import { provideCloneWorkspace } from '../../shell/cloneWorkspace';
import { menuActions } from '../../shell/menuActions';
import { errorText } from '../../shell/errors';
import { baseName, NOUS_AGENT, type Descriptor } from './model/descriptors';
import { askChoice } from './choice';
import * as L from './model/layout';
import { installGitStatus } from './git/status';
import { stagedEditAction } from './review/actions';
import { pendingCount, usePendingEdits } from './review/pending';
import { finalizeCheckpoint, forgetOpenCheckpoint, useCheckpoints } from './checkpoints/checkpoints';
import { useVornixChat } from './vornix/chat';
import { cancelVornix, continueMostRecentChat, installVornix, resumeVornixChat } from './vornix/turns';
import { setChatResumer } from '../../shell/connectorRouter';
import { startCodebaseIndexing } from './vornix/codeIndex';
import { installInline } from './inline/install';
import { INLINE_REFUSAL, inlineEditBlocks } from './inline/store';
import { openTerminalCount, ptyIdOfTab, shellPtyId, useDavaduru, useShownProject } from './terminal/store';
import { endSessionsExcept, focusTerminal, sessionRunning } from './terminal/session';
import { payloadObject, resolveAgentPath, textField } from './model/paths';
import {
  BUSY, bufferLength, bufferText, busy, copyBase, dirtyPaths, installDiskFollower, isTabDirty, restoreUnsaved, saveFile, setDiskConflictQuestion, useBuffers, useEditorSelection, useFsVersion, usePreview,
  useProjectStore, useProjectSwitcher, useQuickOpen, useWorkspace, workspaceLayout, type DiskConflictCause, type Project,
} from './stores';

const PLUGIN = '@vorne/editor';
const APP = 'vorne';

export const dialogMessage = (args: Record<string, unknown>) => invoke<boolean>('plugin:dialog|message', args);

const focusedTab = () => L.activeTabInFocusedPanel(workspaceLayout());
const focusedFile = () => L.activeFilePathInFocused(workspaceLayout());
const editorFocused = () => {
  const { windows, focusedWindowId } = useWindows.getState();
  return windows.find((w) => w.id === focusedWindowId && !w.minimized)?.app === APP;
};
export const openEditorWindow = () => {
  try {
    useWindows.getState().openApp(APP);
  } catch (e) {
    console.error('[vorne] editor window not opened', errorText(e));
  }
};

export async function pickAndOpenProject(): Promise<void> {
  const path = await invoke<string | null>('plugin:dialog|open', { directory: true, multiple: false, title: 'Open project folder' });
  if (typeof path !== 'string' || !path) return;
  await useProjectStore.getState().openProjectAtPath(path);
  openEditorWindow();
}

/** Closes a tab; a dirty one, or a terminal running a program, asks first. A file's buffer goes with its last tab. */
export async function closeTabAsking(tabId: string): Promise<void> {
  const hit = L.findTabIn(useWorkspace.getState().root, tabId);
  if (!hit) return;
  const d = hit.tab.descriptor;
  // Another tab of the same file keeps its buffer, unsaved edits and all.
  const shared = d.kind === 'file' && L.allTabs(useWorkspace.getState().root).some((t) => t.id !== tabId && t.descriptor.kind === 'file' && t.descriptor.path === d.path);
  if (isTabDirty(hit.tab) && !shared) {
    const answer = await askChoice({
      title: 'Unsaved changes',
      body: `${hit.tab.label} has unsaved changes.`,
      choices: [
        ...(d.kind === 'file' ? [{ value: 'save' as const, label: 'Save', primary: true }] : []),
        { value: 'discard' as const, label: "Don't Save", danger: true },
      ],
    });
    if (answer === null) return;
    // A save that fails or is called off keeps the tab and its edits.
    if (answer === 'save' && d.kind === 'file' && !(await saveFile(d.path))) return;
  }
  const ptyId = ptyIdOfTab(hit.tab);
  if (ptyId && (await nativeCommands.davaduruBusy(ptyId).catch(() => false))) {
    const answer = await askChoice({
      title: 'A program is still running in this terminal. Close it?',
      body: `Closing ${hit.tab.label} ends the program and everything it started.`,
      choices: [{ value: 'close' as const, label: 'Close', danger: true }],
    });
    if (answer === null) return;
  }
  useWorkspace.getState().closeTab(tabId);
  if (d.kind === 'file' && !L.findFileTab(useWorkspace.getState().root, d.path)) useBuffers.getState().drop(d.path);
}

/** Asked before a save would write over a file that changed on disk since its edits were made. */
export function askOverwrite(path: string, disk: string | null, cause: DiskConflictCause = 'changed'): Promise<'overwrite' | 'reload' | null> {
  const name = baseName(path);
  const why =
    cause === 'restored'
      ? `${name} was changed on disk after your unsaved edits of the last session were made.`
      : cause === 'unsure'
        ? `Your unsaved edits of ${name} come from the last session, and it is not known which version of the file they were made from.`
        : `${name} was changed by another program since it was opened, and you have unsaved edits.`;
  return askChoice({
    title: disk === null ? `${name} is gone from disk` : cause === 'unsure' ? `${name} may have changed on disk` : `${name} changed on disk`,
    body:
      disk === null
        ? `${name} was deleted or cannot be read since it was opened. Saving writes your version back.`
        : `${why} ` +
          'Overwrite replaces the file on disk with your version; Reload discards your edits and shows the file as it is on disk.',
    choices: [
      ...(disk === null ? [] : [{ value: 'reload' as const, label: 'Reload from Disk', danger: true }]),
      { value: 'overwrite' as const, label: 'Overwrite', primary: true },
    ],
  });
}

setDiskConflictQuestion(askOverwrite);

export async function saveAll(): Promise<boolean> {
  const buffers = useBuffers.getState().buffers;
  // A file shown in two panels is written once.
  const paths = new Set<string>();
  for (const t of L.allTabs(useWorkspace.getState().root)) {
    if (t.descriptor.kind === 'file' && isTabDirty(t, buffers)) paths.add(t.descriptor.path);
  }
  const results = await Promise.all([...paths].map(saveFile));
  return results.every(Boolean);
}

const open = (d: Descriptor, opts?: L.OpenOptions) => () => void useWorkspace.getState().openTab(d, opts);

// The Explorer opened from a command takes the keys on its row stop, as a file opened takes the
// caret: from the editor or a terminal, which keep Tab for themselves, there is no other way in.
function keysToExplorer(): void {
  requestAnimationFrame(() => {
    const tree = document.querySelector<HTMLElement>('section[data-window="vorne"] [data-panel] [role="tree"]');
    const row = tree?.querySelector<HTMLElement>('[data-tree-item][tabindex="0"]') ?? tree?.querySelector<HTMLElement>('[data-tree-item]');
    row?.focus({ preventScroll: true });
  });
}

// Source Control opened from a command shows its section and takes the keys in the message box.
function keysToCommitMessage(): void {
  let frames = 0;
  const find = () => {
    const box = document.querySelector<HTMLTextAreaElement>('section[data-window="vorne"] [data-source-control] [data-commit-message]');
    if (box) {
      box.scrollIntoView({ block: 'nearest' });
      box.focus({ preventScroll: true });
    } else if (++frames < 60) requestAnimationFrame(find);
  };
  requestAnimationFrame(find);
}

function editorCommands(): Command[] {
  const ws = () => useWorkspace.getState();
  const hasProject = () => useProjectStore.getState().active !== null;
  const runAction = (id: string) => () => useEditorSelection.getState().runAction?.(id);
  const fileFocused = () => focusedFile() !== null;
  const c = (cmd: Omit<Command, 'app' | 'group'> & { group?: string }): Command => ({ group: 'View', ...cmd, app: APP });
  return [
    c({ id: 'file.openProject', label: 'Open Project Folder…', group: 'File', run: pickAndOpenProject }),
    // The editor's own list of recent projects: the Spotlight would put its apps first.
    c({ id: 'project.switch', label: 'Switch Project…', hotkey: 'mod+t', group: 'File', keywords: ['project', 'recent', 'open'], run: async () => {
      openEditorWindow();
      useProjectSwitcher.getState().show();
      await useProjectStore.getState().loadRecents();
    } }),
    c({ id: 'file.openFile', label: 'Go to File…', hotkey: 'mod+p', group: 'File',
      when: () => hasProject() && focusedTab()?.descriptor.kind !== 'note', run: () => useQuickOpen.getState().show() }),
    c({ id: 'file.closeTab', label: 'Close Tab', hotkey: 'mod+w', group: 'File', when: () => focusedTab() !== null,
      run: () => closeTabAsking(focusedTab()!.id) }),
    c({ id: 'file.nextTab', label: 'Next Tab', hotkey: 'mod+alt+right',
      when: () => (L.findPanelIn(ws().root, ws().focusedPanelId)?.tabs.length ?? 0) > 1,
      run: () => ws().cycleActive(ws().focusedPanelId!, 1) }),
    c({ id: 'file.prevTab', label: 'Previous Tab', hotkey: 'mod+alt+left',
      when: () => (L.findPanelIn(ws().root, ws().focusedPanelId)?.tabs.length ?? 0) > 1,
      run: () => ws().cycleActive(ws().focusedPanelId!, -1) }),
    c({ id: 'file.save', label: 'Save File', hotkey: 'mod+s', group: 'File',
      when: () => { const t = focusedTab(); return !!t && isTabDirty(t); },
      run: async () => { const p = focusedFile(); if (p) await saveFile(p); } }),
    c({ id: 'file.saveAll', label: 'Save All', hotkey: 'mod+shift+s', group: 'File',
      when: () => L.allTabs(ws().root).some((t) => isTabDirty(t)), run: saveAll }),
    c({ id: 'view.problems', label: 'Show Problems', hotkey: 'mod+shift+m', run: open({ kind: 'problems' }) }),
    c({ id: 'view.changes', label: 'Review AI Changes', run: open({ kind: 'changes' }) }),
    // The stage-and-commit view is the changes tab's Source control section, found by either name.
    c({ id: 'view.sourceControl', label: 'Source Control (Git)', keywords: ['git', 'commit', 'stage', 'scm', 'changes', 'merge'],
      when: hasProject, run: () => { open({ kind: 'changes' })(); keysToCommitMessage(); } }),
    c({ id: 'search.inFiles', label: 'Find in Files', hotkey: 'mod+shift+f', group: 'Edit', run: open({ kind: 'search' }) }),
    c({ id: 'editor.format', label: 'Format Document', hotkey: 'shift+alt+f', group: 'Edit', when: fileFocused,
      run: runAction('editor.action.formatDocument') }),
    c({ id: 'editor.gotoSymbol', label: 'Go to Symbol in Editor…', hotkey: 'mod+shift+o', group: 'Edit', when: fileFocused,
      run: runAction('editor.action.quickOutline') }),
    c({ id: 'editor.organizeImports', label: 'Organize Imports (LSP)', group: 'Edit', when: fileFocused, run: async () => {
      const p = focusedFile();
      if (p) await (await import('./lsp/features')).lspOrganizeImports(p);
    } }),
    c({ id: 'view.splitEditor', label: 'Split Editor Right', hotkey: 'mod+\\', when: fileFocused, run: () => ws().splitFocusedPanel() }),
    c({ id: 'view.resetLayout', label: 'Reset Workspace Layout', run: async () => {
      const ok = await dialogMessage({ message: 'Reset all Vorne panels to the default layout?', title: 'Reset layout', kind: 'warning', buttons: 'OkCancel' });
      if (ok) ws().resetLayout();
    } }),
    c({ id: 'view.openPreview', label: 'View: Open Preview', run: open({ kind: 'preview' }) }),
    c({ id: 'view.openFilesTree', label: 'View: Open Explorer', run: () => { open({ kind: 'files-tree' })(); keysToExplorer(); } }),
    c({ id: 'view.openDavaduru', label: 'View: Open Davaduru', run: open({ kind: 'terminal' }) }),
    c({ id: 'view.openClaude', label: 'View: Open Vornix', run: open({ kind: 'claude' }) }),
    c({ id: 'view.openClaudeCode', label: 'View: Open Claude Code', hotkey: 'mod+shift+l', run: open({ kind: 'claude-code', agent: 'claude' }) }),
    c({ id: `view.open${NOUS_AGENT.name}`, label: `View: Open ${NOUS_AGENT.name}`, run: open({ kind: 'claude-code', agent: NOUS_AGENT.agent }) }),
    c({ id: 'view.openPi', label: 'View: Open Pi', run: open({ kind: 'claude-code', agent: 'pi' }) }),
    c({ id: 'claude.newChat', label: 'New Chat in Vornix', group: 'AI', run: () => {
      useVornixChat.getState().newChat(useProjectStore.getState().active?.id ?? null);
      ws().openTab({ kind: 'claude' });
    } }),
    c({ id: 'claude.continueChat', label: 'Continue Most Recent Chat', group: 'AI', run: () =>
      continueMostRecentChat().catch((e) => console.error('[vorne] chat not loaded', errorText(e))) }),
    c({ id: 'claude.listChats', label: 'List Past Chats…', group: 'AI', run: () => {} }),
    // Through the router, so a Codex, Gemini, Cursor or HTTP turn stops too.
    c({ id: 'claude.cancel', label: 'Cancel Claude Turn', hotkey: 'mod+.', group: 'AI', when: () => useVornixChat.getState().running,
      run: () => cancelVornix().catch((e) => console.error('[vorne] cancel failed', errorText(e))) }),
    c({ id: 'davaduru.toggle', label: 'Open Davaduru Panel', hotkey: 'mod+`', run: () => {
      focusTerminal(shellPtyId());
      ws().openTab({ kind: 'terminal' });
    } }),
    c({ id: 'davaduru.new', label: 'New Davaduru', run: () => {
      const id = ulid();
      focusTerminal(shellPtyId(id));
      ws().openTab({ kind: 'terminal', id });
    } }),
    c({ id: 'davaduru.clear', label: 'Clear Davaduru', when: () => useDavaduru.getState().ptyId !== null, run: () => {
      const id = useDavaduru.getState().ptyId;
      if (id) void nativeCommands.davaduruWrite(id, '\f').catch(() => {});
    } }),
    c({ id: 'panel.toggleSidebar', label: 'Toggle Sidebar', hotkey: 'mod+b', when: () => hasProject() && editorFocused(),
      run: () => ws().togglePanelByRole('explorer') }),
    c({ id: 'panel.toggleRightRail', label: 'Toggle Right Rail', hotkey: 'mod+j', when: () => hasProject() && editorFocused(),
      run: () => ws().togglePanelByRole('claude') }),
    c({ id: 'files.refresh', label: 'Files: Refresh tree', keywords: ['reload', 'tree', 'files'], group: 'File',
      run: () => useFsVersion.getState().bump() }),
  ];
}

// ---- agent actions ---------------------------------------------------------------------------

export async function openFileAction(payload: unknown, check: () => void = () => {}): Promise<unknown> {
  const path = textField(payloadObject(payload), 'path', 32_768);
  const root = useProjectStore.getState().active?.root_path ?? null;
  const target = resolveAgentPath(path, root);
  check();
  openEditorWindow();
  useWorkspace.getState().openTab({ kind: 'file', path: target }, { preferRole: 'editor' });
  return null;
}

/** The first project by id, exact name, name in any case, then a name containing the text. */
export function matchProject(projects: readonly Project[], text: string): Project | null {
  const low = text.toLowerCase();
  return (
    projects.find((p) => p.id === text) ??
    projects.find((p) => p.name === text) ??
    projects.find((p) => p.name.toLowerCase() === low) ??
    projects.find((p) => p.name.toLowerCase().includes(low)) ??
    null
  );
}

export function switchProjectAction(payload: unknown, check: () => void = () => {}): Promise<unknown> {
  const text = textField(payloadObject(payload), 'name_or_id', 512).trim();
  if (!text) throw new Error('name_or_id must be a non-empty string of at most 512 characters');
  return busy('project-switch', async () => {
    await useProjectStore.getState().loadRecents();
    check();
    const p = matchProject(useProjectStore.getState().recents, text);
    if (!p) throw new Error(`project not found: ${text}`);
    await useProjectStore.getState().switchToProject(p);
    openEditorWindow();
    return null;
  });
}

// A claimed action is waited for (see uiActions), so a terminal slow to start on a busy machine
// still gets its line; the native side waits a minute for it.
export const RUN_WAIT_MS = 30_000;

/** Types a command into the default terminal, opening it first when needed. */
export async function runInDavaduruAction(payload: unknown, check: () => void = () => {}): Promise<unknown> {
  const command = textField(payloadObject(payload), 'command', 20_000).trim();
  if (!command) throw new Error('command must be a non-empty string of at most 20000 characters');
  check();
  // Without a project the terminal shows a notice and never starts.
  if (!useProjectStore.getState().active) throw new Error('no project is open, so there is no terminal to run the command in');
  openEditorWindow();
  useWorkspace.getState().openTab({ kind: 'terminal' }, { preferRole: 'davaduru' });
  for (let waited = 0; ; waited += 100) {
    // The shown project's own default terminal: one of a project left runs on, elsewhere.
    const id = useShownProject.getState().id ? shellPtyId() : null;
    if (id && sessionRunning(id)) {
      check();
      await nativeCommands.davaduruWrite(id, `${command}\n`);
      return null;
    }
    if (waited >= RUN_WAIT_MS) throw new Error(`davaduru did not start within ${RUN_WAIT_MS / 1000} seconds`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// ---- layouts per project ---------------------------------------------------------------------

/** Keeps tabs whose files still exist, and note tabs only while notes are available. */
async function tabFilter(stored: unknown): Promise<(t: L.Tab) => boolean> {
  const parsed = L.parseLayout(stored);
  const paths = L.filePathsIn(parsed);
  const exists = new Map<string, boolean>();
  await Promise.all(
    paths.map(async (p) => exists.set(p, await nativeCommands.pathExists(p).then((v) => v === true, () => false))),
  );
  const notes = isEnabled('@vorne/archives');
  return (t) => {
    if (t.descriptor.kind === 'note') return notes;
    if (t.descriptor.kind === 'file') return exists.get(t.descriptor.path) === true;
    return true;
  };
}

export async function hydrateStoredLayout(stored: unknown, focused: unknown): Promise<void> {
  const keep = await tabFilter(stored);
  const { state, changed } = L.hydrateLayout(stored, focused, keep, ulid);
  useWorkspace.getState().hydrate(state, changed);
}

export const SAVE_DELAY_MS = 400;

/** Saves the active project's layout 400 ms after its last change; swaps layouts with the project. */
function installLayoutSaver(): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let pending: { projectId: string; state: L.LayoutState } | null = null;
  let generation = 0;
  let skipSwapFor: string | null = null;

  const write = async () => {
    clearTimeout(timer);
    const p = pending;
    pending = null;
    editorBusy.set('layout-save-pending', false, BUSY['layout-save']);
    if (!p) return;
    await busy('layout-save', () => setWorkspaceLayout(p.projectId, p.state.root, p.state.focusedPanelId)).catch((e) =>
      console.error('[vorne] Vorne workspace layout save failed', errorText(e)),
    );
  };

  const offWs = useWorkspace.subscribe((s, prev) => {
    if (s.revision === prev.revision) return;
    const project = useProjectStore.getState().active;
    // Until its own panels are shown, changes belong to the previous project's panels.
    if (!project || project.id !== shownProject()) return;
    pending = { projectId: project.id, state: workspaceLayout() };
    editorBusy.set('layout-save-pending', true, BUSY['layout-save']);
    clearTimeout(timer);
    timer = setTimeout(() => void write(), SAVE_DELAY_MS);
  });

  const offProject = useProjectStore.subscribe((s, prev) => {
    const id = s.active?.id ?? null;
    if (id === (prev.active?.id ?? null)) return;
    void write();
    setShownProject(null);
    const gen = ++generation;
    if (!id || skipSwapFor === id) {
      skipSwapFor = null;
      return;
    }
    void busy('layout-load', async () => {
      try {
        const row = await getWorkspaceLayout(id);
        const keep = row ? await tabFilter(row.layout) : () => true;
        if (gen !== generation) return;
        setShownProject(id);
        if (row) {
          const { state, changed } = L.hydrateLayout(row.layout, row.focusedPanelId, keep, ulid);
          useWorkspace.getState().hydrate(state, changed);
        } else {
          useWorkspace.getState().hydrate(L.defaultState(ulid), false);
        }
      } catch (e) {
        console.error('[vorne] Vorne workspace layout swap failed', errorText(e));
      }
    });
  });

  skipNextSwap = (id) => {
    skipSwapFor = id;
  };
  const offFlush = addQuitFlush(write);
  return () => {
    clearTimeout(timer);
    pending = null;
    editorBusy.set('layout-save-pending', false, BUSY['layout-save']);
    offWs();
    offProject();
    offFlush();
    skipNextSwap = () => {};
  };
}

let skipNextSwap: (id: string) => void = () => {};
/** The project whose panels the workspace shows. */
const shownProject = () => useShownProject.getState().id;
const setShownProject = (id: string | null) => useShownProject.setState({ id });

// ---- activation --------------------------------------------------------------------------------

export const FILE_REFRESH_MS = 750;

/** Many refresh events within 750 ms make one bump, when the first event's wait ends. */
export function throttledBump(bump: () => void, ms = FILE_REFRESH_MS) {
  let timer: ReturnType<typeof setTimeout> | undefined;
  return {
    hit() {
      if (timer !== undefined) return;
      timer = setTimeout(() => {
        timer = undefined;
        bump();
      }, ms);
    },
    cancel() {
      clearTimeout(timer);
      timer = undefined;
    },
  };
}

/**
 * Ends a terminal's session when its tab goes: closed, or gone with the editor. Views come and go
 * with every change of the layout (a rail hidden, a split, the screen locked, another project shown)
 * and never end one themselves; the sessions of a project left run on until it is shown again.
 */
function installTerminalOwner(): () => void {
  const endClosed = () => {
    const project = shownProject();
    // While a switch loads the next project's panels, the tabs on screen belong to neither.
    if (!project) return;
    const s = useWorkspace.getState();
    const tabs = [...L.allTabs(s.root), ...Object.values(s.hiddenPanels).flatMap((p) => p?.tabs ?? [])];
    const open = new Set(tabs.map(ptyIdOfTab));
    endSessionsExcept((id) => open.has(id), project);
  };
  const offWs = useWorkspace.subscribe((s, prev) => (s.root !== prev.root || s.hiddenPanels !== prev.hiddenPanels) && endClosed());
  // The last terminal opened may be a project's that is no longer shown.
  const offShown = useShownProject.subscribe((s, prev) => s.id !== prev.id && useDavaduru.setState({ ptyId: null }));
  return () => {
    offWs();
    offShown();
    endSessionsExcept(() => false);
  };
}

/**
 * Once the recovery copies of earlier sessions are listed, the file copies of the newest one go back
 * into their tabs as unsaved text; the copies themselves stay where they are.
 */
function installUnsavedRestore(): () => void {
  let done = false;
  const take = (sessions: RecoverySession[]) => {
    if (done || sessions.length === 0) return;
    done = true;
    const newest = sessions.filter((x) => !x.error && x.updated).sort((a, b) => (b.updated ?? 0) - (a.updated ?? 0))[0];
    if (!newest) return;
    void (async () => {
      for (let i = 0; i < newest.items.length; i++) {
        const copy = await readCopy(defaultChoiceDeps, newest, i).catch(() => null);
        // A text too long for a copy was named without its text: nothing to give back.
        if (copy?.kind === 'file' && copy.length === undefined) restoreUnsaved(copy.path, copy.contents, copy.base);
      }
    })();
  };
  take(useRecovery.getState().sessions);
  return useRecovery.subscribe((s) => take(s.sessions));
}

function watchRoot(root: string | null): void {
  nativeCommands.fsWatchSetRoot(root).catch((e) => console.error('[vorne] file watcher root not set', errorText(e)));
}

export function activateEditor({ subscriptions }: PluginContext): void {
  subscriptions.add(() => {
    // Deactivation: nothing of the editor's session stays behind.
    useProjectStore.setState({ active: null, recents: [] });
    useQuickOpen.getState().hide();
    useDavaduru.setState({ ptyId: null });
    usePendingEdits.getState().clear();
    forgetOpenCheckpoint();
    useVornixChat.setState({ chat: null, running: false, pendingAssistantId: null });
    useCheckpoints.setState({ list: [] });
    void import('./lsp').then((l) => l.stopAllLsp());
    editorBusy.clear();
  });
  subscriptions.add(installLayoutSaver());
  subscriptions.add(installTerminalOwner());
  subscriptions.add(installUnsavedRestore());

  watchRoot(useProjectStore.getState().active?.root_path ?? null);
  subscriptions.add(
    useProjectStore.subscribe((s, prev) => {
      if (s.active?.root_path !== prev.active?.root_path) watchRoot(s.active?.root_path ?? null);
    }),
  );
  subscriptions.add(() => watchRoot(null));

  subscriptions.add(
    installGitStatus(
      () => useProjectStore.getState().active?.root_path ?? null,
      (cb) => useProjectStore.subscribe((s, prev) => s.active?.root_path !== prev.active?.root_path && cb()),
      (cb) => {
        const offFs = useFsVersion.subscribe((s, prev) => s.version !== prev.version && cb());
        // git's own state moved outside the app: a commit, checkout, stage or reset from a terminal.
        const offGit = internalEvents.register(PLUGIN, 'vorne.git.refresh', 'vorne.git.refresh', cb);
        return () => {
          offFs();
          offGit();
        };
      },
    ),
  );

  subscriptions.add(installDiskFollower());

  for (const cmd of editorCommands()) subscriptions.add(commandRegistry.register(cmd, PLUGIN));
  subscriptions.add(
    menuActions.register('vorne.goToStart', {
      run: () => void useProjectStore.getState().goHome(),
      enabled: () => useProjectStore.getState().active !== null,
    }),
  );
  subscriptions.add(menuActions.register('vorne.openTavrinAgent', { run: open({ kind: 'claude-code', agent: NOUS_AGENT.agent }) }));

  subscriptions.add(
    provideNoteTabs({
      focusedNoteId: () => {
        const d = focusedTab()?.descriptor;
        return d?.kind === 'note' ? d.noteId : null;
      },
      open: (noteId) => {
        openEditorWindow();
        useWorkspace.getState().openTab({ kind: 'note', noteId });
      },
      openAsset: (path) => {
        openEditorWindow();
        useWorkspace.getState().openTab({ kind: 'file', path }, { preferRole: 'editor' });
      },
      close: (noteId) => useWorkspace.getState().closeTabsWhere((t) => t.descriptor.kind === 'note' && t.descriptor.noteId === noteId),
      relabel: (noteId, title) => {
        for (const t of L.allTabs(useWorkspace.getState().root)) {
          if (t.descriptor.kind === 'note' && t.descriptor.noteId === noteId) useWorkspace.getState().setLabel(t.id, title || 'Untitled note');
        }
      },
    }),
  );
  subscriptions.add(uiActions.register(PLUGIN, 'switch_project', switchProjectAction));
  subscriptions.add(uiActions.register(PLUGIN, 'open_file', openFileAction));
  subscriptions.add(uiActions.register(PLUGIN, 'run_in_davaduru', runInDavaduruAction));
  subscriptions.add(uiActions.register(PLUGIN, 'staged_edit', stagedEditAction));
  subscriptions.add(
    provideCloneWorkspace({
      openProject: async (path) => void (await useProjectStore.getState().openProjectAtPath(path)),
      resetLayout: () => useWorkspace.getState().resetLayout(L.defaultVorneLayout),
      openFile: (path, label) => void useWorkspace.getState().openTab({ kind: 'file', path }, { label }),
      openTerminal: (id, command, label) => void useWorkspace.getState().openTab({ kind: 'terminal', id, initialCommand: command }, { label }),
      showWebPreview: (url) => usePreview.getState().set({ mode: 'web', url }),
      reloadPreview: () => usePreview.getState().reload(),
    }),
  );
  subscriptions.add(installVornix(PLUGIN, () => void finalizeCheckpoint()));
  subscriptions.add(
    setChatResumer('vorne', async (chat) => {
      openEditorWindow();
      await resumeVornixChat(chat.id, chat.project_id);
    }),
  );
  subscriptions.add(startCodebaseIndexing());
  subscriptions.add(installInline(PLUGIN));
  void useCheckpoints.getState().refresh();
  subscriptions.add(
    useProjectStore.subscribe((s, prev) => {
      if (s.active?.id !== prev.active?.id) void useCheckpoints.getState().refresh();
    }),
  );

  const refresh = throttledBump(() => useFsVersion.getState().bump());
  subscriptions.add(internalEvents.register(PLUGIN, 'vorne.file.refresh', 'vorne.file.refresh', () => refresh.hit()));
  subscriptions.add(internalEvents.register(PLUGIN, 'vorne.claude.exit.tree', 'vorne.claude.exit', () => useFsVersion.getState().bump()));
  subscriptions.add(() => refresh.cancel());

  subscriptions.add(
    addQuitRisks(() => {
      const n = dirtyPaths().length;
      return n ? [`${n} Vorne file(s) have unsaved changes. Save them before quitting.`] : [];
    }, RISK_ORDER.files),
  );
  subscriptions.add(
    addRecoverySource({
      kind: 'file',
      // A buffer longer than a copy may be is named without reading its text (it is never copied).
      copies: () =>
        dirtyPaths().map((path) => {
          const length = bufferLength(path);
          return length > MAX_COPY_BYTES
            ? { kind: 'file' as const, path, contents: '', length }
            : { kind: 'file' as const, path, contents: bufferText(path) ?? '', base: copyBase(path) };
        }),
      subscribe: (cb) => useBuffers.subscribe(cb),
    }),
  );
  subscriptions.add(
    addSnapshotPart({
      build: () => {
        const p = useProjectStore.getState().active;
        const s = workspaceLayout();
        const t = L.activeTabInFocusedPanel(s);
        return {
          active_project: p ? { id: p.id, name: p.name, root_path: p.root_path } : null,
          active_tab: t
            ? {
                kind: t.descriptor.kind,
                label: t.label,
                ...(t.descriptor.kind === 'file' ? { path: t.descriptor.path } : {}),
                ...(t.descriptor.kind === 'note' ? { note_id: t.descriptor.noteId } : {}),
              }
            : null,
          open_file_paths: L.filePathsIn(s.root).slice(0, 20),
        };
      },
      subscribe: (cb) => {
        const a = useProjectStore.subscribe((s, prev) => s.active !== prev.active && cb());
        const b = useWorkspace.subscribe((s, prev) => (s.root !== prev.root || s.focusedPanelId !== prev.focusedPanelId) && cb());
        return () => {
          a();
          b();
        };
      },
    }),
  );
}

/** Start-up (and re-enable) load: preview settings, the last project and its panels. */
export async function loadEditor(): Promise<void> {
  const st = await loadEditorStartup();
  usePreview.getState().hydrate(st.preview);
  useDavaduru.getState().hydrate(st.davaduruOpen, st.davaduruHeight);
  if (st.lastProjectId) skipNextSwap(st.lastProjectId);
  await useProjectStore.getState().hydrateFromId(st.lastProjectId);
  if (useProjectStore.getState().active?.id !== st.lastProjectId) skipNextSwap('');
  await busy('layout-load', () => hydrateStoredLayout(st.layout?.layout ?? null, st.layout?.focusedPanelId ?? null)).catch((e) =>
    console.error('[vorne] Vorne workspace layout swap failed', errorText(e)),
  );
  setShownProject(useProjectStore.getState().active?.id ?? null);
}

const DIRTY_FILES_REFUSAL = 'Save or close every modified Vorne file before disabling the plugin.';

/** Every reason the editor may not be disabled now, in the order the user should hear them. */
export function editorRefusals(): string[] {
  const out: string[] = [];
  if (useVornixChat.getState().running) out.push('Wait for the Vorne AI response to finish before disabling the plugin.');
  if (inlineEditBlocks()) out.push(INLINE_REFUSAL);
  if (openTerminalCount() > 0) out.push('Close every Vorne terminal and interactive agent session before disabling the plugin.');
  if (pendingCount() > 0) out.push('Accept or reject every pending Vorne file change before disabling the plugin.');
  if (dirtyPaths().length > 0 || L.allTabs(useWorkspace.getState().root).some((t) => isTabDirty(t))) {
    out.push(DIRTY_FILES_REFUSAL);
  }
  const busyReason = editorBusy.reason();
  if (busyReason) out.push(busyReason);
  return out;
}

/**
 * What the quit question says of the editor's busy work: the unsaved files are left out, as the
 * question already counts them on a line of their own.
 */
export const editorQuitRefusals = (): string[] => editorRefusals().filter((r) => r !== DIRTY_FILES_REFUSAL);

/** The first of them: what a refused disable says. */
export const editorRefusal = (): string | null => editorRefusals()[0] ?? null;
