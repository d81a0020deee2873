// A Vornix turn from the rail's send to the agent's exit: context, persona preamble, the router's
// send with plan hooks, the agent's events, cancellation, and the chat's autosave.
import { editorBusy } from '../../../lib/busy';
import { internalEvents } from '../../../lib/internalEvents';
import { getChatById, listChatsForProject, upsertChat } from '../../../lib/db/chats';
import { useAppConfig } from '../../../lib/state/stores';
import { appSystemText, appToolGrants } from '../../../shell/appAssistant';
import { cancelTurn, cleanupChat, continuePlan, sendTurnWithPlan } from '../../../shell/connectorRouter';
import { errorText, splitFailure } from '../../../shell/errors';
import { useModelPrefs, useSkills } from '../../../shell/providers';
import { useFsVersion, useProjectStore, useWorkspace } from '../stores';
import { useGitStatus } from '../git/status';
import { applyEvent, chatFromRow, chatHistory, chatRow, checkedEvent, checkedExit, useVornixChat } from './chat';
import { codeContext, formatContext, pillOf, resolveChips, type Attachment, type Chip } from './context';
import { chatEmbeddingText, scheduleChatEmbedding } from './embedder';

export const NO_PROJECT = 'Open a project first';
export const SAVE_DELAY_MS = 600;
const SAVE_PENDING_REASON = 'Wait for the Vorne conversation to finish saving before disabling the plugin.';

const model = () => useModelPrefs.getState().modelFor('vorne');
const skill = (id: string) => useSkills.getState().items[id];

export function personaPreamble(): string {
  return appSystemText('vorne', useAppConfig.getState().config.vorne, skill);
}
const personaGrants = () => appToolGrants(useAppConfig.getState().config.vorne, skill);

export interface SendDeps {
  codeContext(query: string, projectId: string, root: string): Promise<Attachment[]>;
}
const defaultDeps: SendDeps = { codeContext: (q, pid, root) => codeContext(q, pid, root) };

/** One message from the rail. Throws the send's failure, for the rail to show with the text restored. */
export async function sendVornixMessage(text: string, chips: Chip[] = [], deps: SendDeps = defaultDeps): Promise<void> {
  const project = useProjectStore.getState().active;
  if (!project) throw new Error(NO_PROJECT);
  const store = useVornixChat.getState();
  if (store.running) return;
  if (!store.chat) store.newChat(project.id);

  const items = await resolveChips(chips, project.root_path);
  if (!chips.some((c) => c.kind === 'file' || c.kind === 'folder')) {
    try {
      items.push(...(await deps.codeContext(text, project.id, project.root_path)));
    } catch {
      // no code context: the question goes alone
    }
  }
  let prompt = items.length ? `${formatContext(items)}\n\n${text}` : text;
  const chat = useVornixChat.getState().chat!;
  const preamble = personaPreamble();
  if (!chat.sessionId && preamble) prompt = `${preamble}\n\n---\n\n${prompt}`;

  const history = chatHistory(chat.messages);
  const before = chat.messages.length;
  useVornixChat.getState().appendUserMessage(text, items.length ? items.map(pillOf) : undefined);
  useVornixChat.getState().setRunning(true);
  const grants = personaGrants();
  try {
    await sendTurnWithPlan(
      chat.id,
      model(),
      prompt,
      [...history, { role: 'user', content: text }],
      grants ? { allowedTools: grants } : undefined,
      { projectRoot: project.root_path, sessionId: chat.sessionId, imagePath: null },
      {
        capturePlan: () => useVornixChat.getState().sealPlanningTurn(),
        nextHistory: () => chatHistory(useVornixChat.getState().chat?.messages ?? []),
      },
    );
  } catch (e) {
    console.error('[vorne] vornix send failed', errorText(e));
    const s = useVornixChat.getState();
    const pending = s.chat?.id === chat.id ? s.chat.messages.find((m) => m.id === s.pendingAssistantId) : undefined;
    // A turn that ran told its end through its exit event, which leaves the failure in the reply;
    // a stopped one keeps its reply marked Stopped. Neither is a message that never went.
    if ((e as { beforeExit?: boolean }).beforeExit === false || pending?.stopped) {
      if (pending?.stopped && s.running) s.finishTurn();
      return;
    }
    cleanupChat(chat.id);
    // The message goes back to the composer; the chat does not keep it, nor a reply begun for it.
    useVornixChat.setState((st) => ({
      running: false,
      pendingAssistantId: null,
      chat: st.chat && st.chat.id === chat.id ? { ...st.chat, messages: st.chat.messages.slice(0, before), title: chat.title } : st.chat,
    }));
    throw e;
  }
}

export async function cancelVornix(): Promise<void> {
  const chat = useVornixChat.getState().chat;
  if (!chat) return;
  useVornixChat.getState().markStopped();
  await cancelTurn(chat.id, model());
}

/** Loads the newest stored chat of the active project (or of no project); a new one without. */
export async function continueMostRecentChat(): Promise<void> {
  const pid = useProjectStore.getState().active?.id ?? null;
  const rows = await listChatsForProject(pid);
  // Folderra's own conversations have no project either; only the editor's are continued here.
  const row = rows.find((r) => r.origin === 'vorne');
  if (row) useVornixChat.getState().setActive(chatFromRow(row));
  else useVornixChat.getState().newChat(pid);
  useWorkspace.getState().openTab({ kind: 'claude' });
}

/** A stored Vornix chat reopened from elsewhere (Folderra's past chats): its project, then the rail. */
export async function resumeVornixChat(id: string, projectId: string | null): Promise<void> {
  const row = await getChatById(id);
  if (!row) throw new Error('chat not found');
  const store = useProjectStore.getState();
  if (projectId && store.active?.id !== projectId) {
    await store.loadRecents();
    const p = useProjectStore.getState().recents.find((r) => r.id === projectId);
    if (p) await useProjectStore.getState().switchToProject(p);
  }
  useVornixChat.getState().setActive(chatFromRow(row));
  useWorkspace.getState().openTab({ kind: 'claude' });
}

/** Agent events of the active chat, the autosave and the end-of-turn hooks; returns the disposer. */
export function installVornix(owner: string, onTurnEnd: () => void): () => void {
  const offs: (() => void)[] = [];
  offs.push(
    internalEvents.register(owner, 'vorne.claude.event', 'vorne.claude.event', (payload) => {
      const e = checkedEvent(payload);
      if (!e || e.chatId !== useVornixChat.getState().chat?.id) return;
      const fx = applyEvent(e.event);
      if (fx.filesChanged) {
        useFsVersion.getState().bump();
        useGitStatus.getState().refresh();
      }
    }),
  );
  offs.push(
    internalEvents.register(owner, 'vorne.claude.exit', 'vorne.claude.exit', (payload) => {
      const e = checkedExit(payload);
      if (!e || e.chatId !== useVornixChat.getState().chat?.id) return;
      if (continuePlan(e.chatId, e.error)) return;
      const s = useVornixChat.getState();
      const stopped = s.chat?.messages.find((m) => m.id === s.pendingAssistantId)?.stopped === true;
      // A stopped turn's exit complains about its kill; the reply already says it stopped.
      if (e.error && s.running && !stopped) s.appendPendingText(splitFailure(e.error).headline);
      useVornixChat.getState().finishTurn();
      useVornixChat.getState().setRunning(false);
    }),
  );
  offs.push(
    useVornixChat.subscribe((s, prev) => {
      if (prev.running && !s.running) onTurnEnd();
    }),
  );

  let timer: ReturnType<typeof setTimeout> | undefined;
  const save = () => {
    timer = undefined;
    editorBusy.set('chat-save-pending', false, SAVE_PENDING_REASON);
    const chat = useVornixChat.getState().chat;
    if (!chat) return;
    const row = chatRow(chat);
    void editorBusy
      .run('chat-save', SAVE_PENDING_REASON, () => upsertChat(row))
      .then(() => scheduleChatEmbedding(row.id, () => chatEmbeddingText(row.title, row.searchable_text)))
      .catch((e) => console.error('[vorne] vorne chat save failed', errorText(e)));
  };
  offs.push(
    useVornixChat.subscribe((s, prev) => {
      if (s.chat === prev.chat || !s.chat) return;
      editorBusy.set('chat-save-pending', true, SAVE_PENDING_REASON);
      clearTimeout(timer);
      timer = setTimeout(save, SAVE_DELAY_MS);
    }),
  );
  offs.push(() => {
    clearTimeout(timer);
    editorBusy.set('chat-save-pending', false, SAVE_PENDING_REASON);
  });
  return () => offs.forEach((f) => f());
}
