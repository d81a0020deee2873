import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { openTestDb } from '../../lib/db/testDb';

const current: { t: ReturnType<typeof openTestDb> | null } = { t: null };
vi.mock('../../lib/transport', () => ({
  invoke: async (cmd: string, args: Record<string, unknown>) => current.t!.invoke(cmd, args),
  listen: async () => () => {},
  transportKind: () => 'http',
}));
// The pane's hook reads the thread store as it is now, so that a page rendered on the server shows
// the present state rather than the store's first one.
vi.mock('../../shell/assistantThreads', async (original) => {
  const real = await original<typeof import('../../shell/assistantThreads')>();
  const store = real.useAssistantThreads;
  const present = <T,>(selector: (s: ReturnType<typeof store.getState>) => T) => selector(store.getState());
  return { ...real, useAssistantThreads: Object.assign(present, store) };
});
const opened: string[] = [];
vi.mock('../../shell/windows', () => ({ useWindows: { getState: () => ({ openApp: (app: string) => void opened.push(app) }) } }));

const { AssistantPane, sendToArchivesAssistant } = await import('./AssistantPane');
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

describe('a failed turn in the assistant pane', () => {
  /** The pane's question field as it is drawn now. */
  const questionField = () => {
    const html = renderToStaticMarkup(createElement(AssistantPane));
    return { html, field: /<textarea[^>]*>[^<]*<\/textarea>/.exec(html)![0] };
  };

  it('keeps the error out of the question field and shows it above it', async () => {
    useAssistantThreads.getState().newThread('archives');
    await sendToArchivesAssistant('What did I write about tents?');
    const error = useAssistantThreads.getState().threads.archives.error;
    expect(error).toBeTruthy();
    const { html, field } = questionField();
    expect(field).toContain('placeholder="Ask the archive…"');
    expect(field).toMatch(/<textarea[^>]*><\/textarea>/);
    const headline = error!.split(/[\n—]/)[0].trim();
    expect(field).not.toContain(headline);
    expect(html).toMatch(/data-rail-error/);
  });
});
