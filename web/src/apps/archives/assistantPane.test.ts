import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { openTestDb } from '../../lib/db/testDb';

const current: { t: ReturnType<typeof openTestDb> | null } = { t: null };
vi.mock('../../lib/transport', () => ({
  invoke: async (cmd: string, args: Record<string, unknown>) => current.t!.invoke(cmd, args),
  listen: async () => () => {},
  transportKind: () => 'http',
}));
const opened: string[] = [];
vi.mock('../../shell/windows', () => ({ useWindows: { getState: () => ({ openApp: (app: string) => void opened.push(app) }) } }));

await import('./AssistantPane');
const { resumeChat } = await import('../../shell/connectorRouter');
const { deleteChat, upsertChat } = await import('../../lib/db/chats');
const { useAssistantThreads } = await import('../../shell/assistantThreads');

const stored = (id: string) => current.t!.db.prepare('SELECT id, messages_json FROM chats WHERE id = ?').all(id) as { id: string; messages_json: string }[];

beforeEach(async () => {
  current.t = openTestDb();
  await upsertChat({
    id: 'CHAT1', title: 'Stove fuel', messages_json: JSON.stringify([{ id: 'm1', role: 'user', content: 'How much gas?' }]),
    searchable_text: 'How much gas?', session_id: null, project_id: null, total_cost_usd: 0, origin: 'archives', created_at: 1, updated_at: 2,
  });
  vi.useFakeTimers();
});
afterEach(() => vi.useRealTimers());

describe('a resumed conversation in the assistant pane', () => {
  it('stays deleted when it is deleted right after it was opened', async () => {
    await resumeChat({ id: 'CHAT1', origin: 'archives', project_id: null });
    expect(useAssistantThreads.getState().threads.archives.messages.map((m) => m.content)).toEqual(['How much gas?']);
    expect(opened.at(-1)).toBe('archives');
    await deleteChat('CHAT1');
    await vi.advanceTimersByTimeAsync(5_000);
    expect(stored('CHAT1')).toEqual([]);
  });

  it('is stored again once it changes', async () => {
    await resumeChat({ id: 'CHAT1', origin: 'archives', project_id: null });
    useAssistantThreads.getState().appendUser('archives', 'And oil?');
    await vi.advanceTimersByTimeAsync(5_000);
    expect(JSON.parse(stored('CHAT1')[0].messages_json).map((m: { content: string }) => m.content)).toEqual(['How much gas?', 'And oil?']);
  });
});
