import { beforeEach, describe, expect, it, vi } from 'vitest';
import { openTestDb } from '../lib/db/testDb';

const current: { t: ReturnType<typeof openTestDb> | null } = { t: null };
const calls: { cmd: string; args: Record<string, any> }[] = [];
let answer: (cmd: string, args: Record<string, any>) => Promise<unknown> = async () => null;
vi.mock('../lib/transport', () => ({
  invoke: (cmd: string, args: Record<string, any> = {}) => {
    if (cmd.startsWith('plugin:sql')) return current.t!.invoke(cmd, args);
    calls.push({ cmd, args });
    return answer(cmd, args);
  },
  listen: async () => () => {},
}));

const { createPageHandlers, defaultDeps } = await import('../lib/pageListeners');
const { useAssistantThreads, runRailTurn, stopRailTurn, wireAssistantListeners, slotOfChat, newThreadValue } = await import('./assistantThreads');
const { useProviders } = await import('./providers');
const { resetRouterForTests } = await import('./connectorRouter');

wireAssistantListeners();
const h = createPageHandlers({ ...defaultDeps, warn: () => {}, schedule: (fn) => fn() });
const threads = () => useAssistantThreads.getState().threads;
const say = (chatId: string, text: string) =>
  h['claude:event']({ chatId, event: { type: 'assistant', message: { id: 'm', content: [{ type: 'text', text }] } } });

beforeEach(async () => {
  current.t = openTestDb();
  calls.length = 0;
  answer = async () => null;
  resetRouterForTests();
  for (const s of ['archives', 'canvix'] as const) useAssistantThreads.getState().newThread(s);
  useProviders.setState({ providers: [], loaded: false });
  await useProviders.getState().load();
});

// A turn whose send command stays open until `end` is called, as a running agent's does.
function holdSends() {
  const ends: (() => void)[] = [];
  answer = (cmd) => (cmd.endsWith('_send') ? new Promise((r) => ends.push(() => r(null))) : Promise.resolve(null));
  return ends;
}

describe('assistant threads', () => {
  it('keep two apps’ replies apart, take the session, add the cost and resume the session next turn', async () => {
    holdSends();
    const a = runRailTurn({ slot: 'archives', selection: 'claude-opus-4-8', text: 'notes?', compose: (t) => `SYS\n\n---\n\n${t}` });
    const c = runRailTurn({ slot: 'canvix', selection: 'claude-sonnet-5', text: 'a star' });
    await vi.waitFor(() => expect(calls.filter((x) => x.cmd === 'claude_send')).toHaveLength(2));
    const [ida, idc] = [threads().archives.threadId, threads().canvix.threadId];
    expect(calls[0].args).toMatchObject({ chatId: ida, prompt: 'SYS\n\n---\n\nnotes?', sessionId: null });
    expect(threads().archives.title).toBe('notes?');

    h['claude:event']({ chatId: ida, event: { type: 'system', subtype: 'init', session_id: 'S-ar' } });
    // An agent that repeats its first event without end changes nothing after the first.
    const taken = useAssistantThreads.getState();
    h['claude:event']({ chatId: ida, event: { type: 'system', subtype: 'init', session_id: 'S-ar' } });
    expect(useAssistantThreads.getState()).toBe(taken);
    say(ida, 'Three notes');
    say(idc, 'Drawing');
    h['claude:event']({ chatId: ida, event: { type: 'result', is_error: false, total_cost_usd: 0.25 } });
    h['claude:exit']({ chatId: ida, code: 0 });
    expect(threads().archives).toMatchObject({ running: false, sessionId: 'S-ar', totalCostUsd: 0.25, error: null });
    expect(threads().archives.messages.map((m) => [m.role, m.content, !!m.pending])).toEqual([
      ['user', 'notes?', false], ['assistant', 'Three notes', false],
    ]);
    expect(threads().canvix.messages[1]).toMatchObject({ content: 'Drawing', pending: true });
    expect(slotOfChat(ida)).toBeUndefined();
    expect(slotOfChat(idc)).toBe('canvix');
    void a;
    void c;

    answer = async () => null;
    await runRailTurn({ slot: 'archives', selection: 'claude-opus-4-8', text: 'more', compose: (t, th) => (th.sessionId ? t : `SYS ${t}`) });
    const again = calls.filter((x) => x.cmd === 'claude_send').pop()!.args;
    expect(again).toMatchObject({ chatId: ida, prompt: 'more', sessionId: 'S-ar' });
  });

  it('end an error result without texts as a failure, and leave the thread alone at the exit that follows', async () => {
    holdSends();
    void runRailTurn({ slot: 'archives', selection: 'claude-opus-4-8', text: 'hi' });
    await vi.waitFor(() => expect(calls).toHaveLength(1));
    const id = threads().archives.threadId;
    say(id, 'partial');
    h['claude:event']({ chatId: id, event: { type: 'result', is_error: true, total_cost_usd: 0.1 } });
    h['claude:exit']({ chatId: id, code: 1, error: 'late exit' });
    h['chat:delta']({ chatId: id, text: 'stray' });
    expect(threads().archives).toMatchObject({ running: false, error: 'The selected model failed.', pendingAssistantId: null, totalCostUsd: 0.1 });
    // What came before the failure stays, with the failure's text.
    expect(threads().archives.messages.map((m) => [m.content, m.error])).toEqual([['hi', undefined], ['partial', 'The selected model failed.']]);
  });

  it('show a send failure as the thread’s error, and stop through the connector’s cancel', async () => {
    answer = async (cmd) => {
      if (cmd === 'cli_send') throw 'not available yet: cli_send';
      return null;
    };
    await runRailTurn({ slot: 'archives', selection: 'gpt-5.5', text: 'hi' });
    expect(threads().archives).toMatchObject({ running: false, error: 'not available yet: cli_send' });
    expect(slotOfChat(threads().archives.threadId)).toBeUndefined();

    const ends = holdSends();
    void runRailTurn({ slot: 'archives', selection: 'claude-opus-4-8', text: 'again' });
    await vi.waitFor(() => expect(ends).toHaveLength(1));
    expect(threads().archives.error).toBeNull();
    // The next message clears the banner, not the failed reply's text.
    expect(threads().archives.messages.find((m) => m.role === 'assistant' && !m.pending)).toMatchObject({ error: 'not available yet: cli_send' });
    await stopRailTurn('archives', 'claude-opus-4-8');
    expect(calls.pop()).toEqual({ cmd: 'claude_cancel', args: { chatId: threads().archives.threadId } });
  });

  it('end a stopped reply as stopped, its text kept, whether its exit complains or not', async () => {
    for (const exit of [{ code: 143, error: 'Cancelled by the user' }, { code: 0 }]) {
      useAssistantThreads.getState().newThread('archives');
      holdSends();
      void runRailTurn({ slot: 'archives', selection: 'claude-opus-4-8', text: 'hi' });
      await vi.waitFor(() => expect(threads().archives.running).toBe(true));
      const id = threads().archives.threadId;
      say(id, 'partial');
      await stopRailTurn('archives', 'claude-opus-4-8');
      h['claude:exit']({ chatId: id, ...exit });
      expect(threads().archives).toMatchObject({ running: false, error: null });
      expect(threads().archives.messages[1]).toEqual({ id: expect.any(String), role: 'assistant', content: 'partial', stopped: true });
    }
  });

  it('change nothing for a delta without a pending reply or a chat that is not mapped', () => {
    const before = threads().archives;
    h['chat:delta']({ chatId: before.threadId, text: 'x' });
    useAssistantThreads.getState().appendDelta('archives', 'x');
    h['claude:event']({ chatId: 'nobody', event: { type: 'result', is_error: true, errors: ['e'] } });
    expect(threads().archives).toBe(before);
    expect(newThreadValue().threadId).not.toBe(before.threadId);
  });
});
