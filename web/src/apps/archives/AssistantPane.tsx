// Folderra's assistant pane: the "archives" thread of the shared assistant threads, sent through
// the connector router with Folderra's model and persona, and kept as a chat row of origin
// "archives" shortly after every change.
import { upsertChat, type ChatRow } from '../../lib/db/chats';
import { getChatById } from '../../lib/db/chats';
import { useAppConfig } from '../../lib/state/stores';
import { ChatRail } from '../../shell/ChatRail';
import { ModelSelector } from '../../shell/ModelSelector';
import { appSystemText, appToolGrants, resolvedAppConfig } from '../../shell/appAssistant';
import { readThreadMessages, runRailTurn, stopRailTurn, storedThreadMessages, useAssistantThreads, type Thread } from '../../shell/assistantThreads';
import { setChatResumer } from '../../shell/connectorRouter';
import { errorText } from '../../shell/errors';
import { useModelPrefs, useSkills } from '../../shell/providers';
import { useWindows } from '../../shell/windows';
import { useNotes } from './notes';
import { useArchivesView } from './view';
import { scheduleEmbedding } from './search/indexer';
import { chatEmbeddingText } from './search/text';

const SAVE_DELAY_MS = 600;
const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

// Threads already counted among the stored chats.
const known = new Set<string>();

export function threadRow(t: Thread): ChatRow {
  const messages = storedThreadMessages(t.messages);
  const first = t.messages[0]?.content.slice(0, 80);
  return {
    id: t.threadId,
    title: t.title || first || 'Untitled',
    messages_json: JSON.stringify(messages),
    searchable_text: messages.map((m) => m.content).join('\n'),
    session_id: t.sessionId,
    project_id: null,
    total_cost_usd: t.totalCostUsd,
    origin: 'archives',
    created_at: t.createdAt,
    updated_at: t.updatedAt,
  };
}

/** A stored chat as a thread: its messages as readThreadMessages reads them. */
export function threadOfRow(row: ChatRow): Thread {
  const messages = readThreadMessages(row.messages_json);
  return {
    threadId: row.id, title: row.title, messages, running: false, pendingAssistantId: null, activeStreamId: null,
    sessionId: row.session_id || null, totalCostUsd: Number(row.total_cost_usd) || 0, error: null,
    createdAt: Number(row.created_at) || Date.now(), updatedAt: Number(row.updated_at) || Date.now(),
  };
}

// Set while a stored chat is put in the pane: that thread is its row already, and storing it again
// would bring back a conversation deleted in the next moments.
let restoring = false;

// Stored chats of Folderra (and any without an app of their own) reopen in this pane.
setChatResumer('', async (chat) => {
  const row = await getChatById(chat.id);
  if (!row) throw new Error('This conversation no longer exists.');
  const s = useAssistantThreads.getState();
  if (s.threads.archives.running) throw new Error('Stop the current response before opening another conversation.');
  known.add(row.id);
  restoring = true;
  try {
    s.restoreThread('archives', threadOfRow(row));
  } finally {
    restoring = false;
  }
  useWindows.getState().openApp('archives');
});

// The thread is stored 600 ms after its last change, whether or not the pane is on screen.
// One timer per thread, so that switching threads cannot drop the last change of the one left.
const saveTimers = new Map<string, ReturnType<typeof setTimeout>>();
useAssistantThreads.subscribe((s, prev) => {
  const thread = s.threads.archives;
  if (restoring || thread === prev.threads.archives || thread.messages.length === 0) return;
  clearTimeout(saveTimers.get(thread.threadId));
  saveTimers.set(thread.threadId, setTimeout(() => {
    saveTimers.delete(thread.threadId);
    const row = threadRow(thread);
    upsertChat(row).then(
      () => {
        scheduleEmbedding('chat', row.id, () => chatEmbeddingText(row.title, row.searchable_text));
        if (known.has(thread.threadId)) return;
        known.add(thread.threadId);
        useArchivesView.setState((v) => ({ chatCount: v.chatCount + 1 }));
      },
      (e) => console.error('[vorne] assistant thread not saved', errorText(e)),
    );
  }, SAVE_DELAY_MS));
});

/** Sends a message on Folderra's thread, as typed in the pane (other views hand prompts here). */
export function sendToArchivesAssistant(text: string): Promise<void> {
  const cfg = useAppConfig.getState().config.archives;
  const skill = (id: string) => useSkills.getState().items[id];
  const system = appSystemText('archives', cfg, skill);
  return runRailTurn({
    slot: 'archives',
    selection: useModelPrefs.getState().modelFor('archives'),
    text,
    // The persona goes in front of a session's first message only; a resumed session has it.
    compose: (t, th) => (th.sessionId || !system ? t : `${system}\n\n---\n\n${t}`),
    allowedTools: appToolGrants(cfg, skill),
  });
}

export function AssistantPane() {
  const thread = useAssistantThreads((s) => s.threads.archives);
  const cfg = useAppConfig((s) => s.config.archives);
  const skills = useSkills((s) => s.items);
  // Every note, entry and page is indexed: the stored count until they are in memory, then the
  // store's, which follows creations and deletions.
  const storedCount = useArchivesView((s) => s.noteCount);
  const noteCount = useNotes((s) => (s.loaded ? Object.keys(s.notes).length : storedCount));
  const threadCount = useArchivesView((s) => s.chatCount);

  const persona = resolvedAppConfig('archives', cfg);
  void skills;
  const send = sendToArchivesAssistant;
  const stop = () =>
    void stopRailTurn('archives', useModelPrefs.getState().modelFor('archives')).catch((e) =>
      useAssistantThreads.getState().setError('archives', errorText(e)),
    );

  return (
    <ChatRail
      appId="archives"
      name={persona.name}
      subtitle={`indexed · ${plural(noteCount, 'note', 'notes')} · ${plural(threadCount, 'thread', 'threads')}`}
      accent={persona.accent}
      messages={thread.messages}
      running={thread.running}
      costUsd={thread.totalCostUsd}
      placeholder="Ask the archive…"
      notice={thread.error}
      openingLine={cfg.openingLineEnabled ? persona.openingLine : null}
      chips={cfg.chipsEnabled ? persona.chips : null}
      selector={<ModelSelector surface="archives" disabled={thread.running} className="w-full" />}
      onSend={send}
      onStop={stop}
      onNewChat={() => useAssistantThreads.getState().newThread('archives')}
    />
  );
}
