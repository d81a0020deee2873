import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { openTestDb } from '../../lib/db/testDb';

const current: { t: ReturnType<typeof openTestDb> | null } = { t: null };
const handlers = new Map<string, Set<(p: unknown) => void>>();
vi.mock('../../lib/transport', () => ({
  invoke: async (cmd: string, args: Record<string, unknown>) => current.t!.invoke(cmd, args),
  listen: async (event: string, h: (p: unknown) => void) => {
    if (!handlers.has(event)) handlers.set(event, new Set());
    handlers.get(event)!.add(h);
    return () => handlers.get(event)!.delete(h);
  },
}));
const router: {
  sends: { chatId: string; prompt: string; history: unknown[]; sessionId: unknown }[]; cancels: string[]; fail: string | null;
  gate: Promise<void> | null;
} = { sends: [], cancels: [], fail: null, gate: null };
vi.mock('../connectorRouter', async (actual) => ({
  ...(await actual<typeof import('../connectorRouter')>()),
  sendTurn: async (chatId: string, _value: string, prompt: string, history: unknown[], _extra: unknown, options: { sessionId: unknown }) => {
    router.sends.push({ chatId, prompt, history, sessionId: options.sessionId });
    if (router.gate) await router.gate;
    if (router.fail) throw router.fail;
  },
  cancelTurn: async (chatId: string) => void router.cancels.push(chatId),
}));

const L = await import('./lumis');
const { useLumis, currentActivity, extractSpeakableText, formatToolResult, SYSTEM_PROMPT, TIMEOUT_TEXT } = L;

const s = () => useLumis.getState();
const emit = (event: string, payload: unknown) => [...(handlers.get(event) ?? [])].forEach((h) => h(payload));
// Events are applied once the batch they came in is through: after the emitting task's microtasks.
const ev = async (event: Record<string, unknown>) => {
  emit('claude:event', { chatId: s().activeStreamId, event });
  await Promise.resolve();
};
const rows = (q: string) => current.t!.db.prepare(q).all() as Record<string, unknown>[];
const reply = () => s().messages[s().messages.length - 1];

beforeEach(() => {
  current.t = openTestDb();
  handlers.clear();
  router.sends = [];
  router.cancels = [];
  router.fail = null;
  router.gate = null;
  L.resetLumisForTests();
});
afterEach(() => vi.useRealTimers());

describe('text helpers', () => {
  it.each([
    ['plain', 'plain'],
    [[{ type: 'text', text: ' a ' }, { type: 'tool_use', id: 't' }, { type: 'thinking', thinking: 'x' }, { type: 'text', text: 'b ' }], 'a  b'],
    [[], ''],
    [null, ''],
  ])('speakable text of %j', (content, text) => expect(extractSpeakableText(content)).toBe(text));

  it('formats tool results for the details', () => {
    expect(formatToolResult('{"a":1}')).toBe('{\n  "a": 1\n}');
    expect(formatToolResult('{not json}')).toBe('{not json}');
    expect(formatToolResult([{ type: 'text', text: 'one' }, { type: 'image' }])).toBe('one\n{"type":"image"}');
    expect(formatToolResult({ n: 2 })).toBe('{\n  "n": 2\n}');
    const long = formatToolResult('x'.repeat(2500));
    expect(long).toBe(`${'x'.repeat(2000)}\n… (truncated)`);
  });
});

describe('a turn', () => {
  it('streams tool calls and two assistant messages into one reply, stores it, and resumes bare', async () => {
    await s().send('  find my notes  ');
    expect(router.sends[0].prompt).toBe(`${SYSTEM_PROMPT}\n\n---\n\nfind my notes`);
    expect(router.sends[0].history).toEqual([{ role: 'user', content: 'find my notes' }]);
    expect(currentActivity(s())).toBe('thinking…');
    await ev({ type: 'system', subtype: 'init', session_id: 'sess-1' });
    await ev({ type: 'assistant', message: { id: 'm1', content: [{ type: 'text', text: 'Looking.' }, { type: 'tool_use', id: 'tu1', name: 'mcp__vorne__vorne_search_archive', input: { q: 'x' } }] } });
    expect(currentActivity(s())).toBe('running vorne_search_archive');
    await ev({ type: 'stderr', text: 'warn one\nwarn two' });
    await ev({ type: 'user', message: { content: [{ type: 'tool_result', tool_use_id: 'tu1', content: 'found 2', is_error: false }] } });
    expect(s().toolCalls.tu1).toMatchObject({ state: 'ok', result: 'found 2' });
    await ev({ type: 'assistant', message: { id: 'm2', content: [{ type: 'text', text: 'Two notes.' }] } });
    expect(currentActivity(s())).toBe('responding…');
    await ev({ type: 'result', total_cost_usd: 0.0123 });
    emit('claude:exit', { chatId: s().activeStreamId, code: 0, error: null });

    expect(s()).toMatchObject({ running: false, activeStreamId: null, error: null, sessionId: 'sess-1', totalCostUsd: 0.0123, stderrLines: ['warn one', 'warn two'] });
    expect((reply().content as { type: string; text?: string }[]).map((b) => b.text ?? b.type)).toEqual(['Looking.', 'tool_use', 'Two notes.']);
    expect(reply().pending).toBe(false);
    await vi.waitFor(() => expect(rows('SELECT origin, title, session_id FROM chats')).toEqual([{ origin: 'lumis', title: 'find my notes', session_id: 'sess-1' }]));
    expect(rows('SELECT searchable_text FROM chats')[0].searchable_text).toBe('find my notes\nLooking.\nTwo notes.');

    // A restart resumes the thread; its next turn sends the bare text with the session.
    L.resetLumisForTests();
    await s().resumeLatest();
    expect(s().toolCalls.tu1).toMatchObject({ state: 'ok', name: 'mcp__vorne__vorne_search_archive' });
    await s().send('and the third?');
    expect(router.sends[1]).toMatchObject({ prompt: 'and the third?', sessionId: 'sess-1' });
  });

  it.each([
    ['an exit error', { code: 1, error: 'Invalid Anthropic API key' }, null, 'Invalid Anthropic API key'],
    ['a non-zero exit without text', { code: 2, error: null }, null, 'The selected model exited with code 2'],
    ['an error result with its errors', { code: 0 }, { is_error: true, errors: ['limit hit'] }, 'limit hit'],
    ['an error result without texts', { code: 0 }, { is_error: true }, 'The selected model failed.'],
    ['a kill by a signal', { code: null, error: 'The agent stopped unexpectedly (killed by a signal: SIGKILL).' }, null,
      'The agent stopped unexpectedly (killed by a signal: SIGKILL).'],
  ])('%s ends the turn with an error, not an empty reply, and the reply keeps it', async (_n, exit, result, error) => {
    await s().send('hi');
    if (result) ev({ type: 'result', ...result });
    emit('claude:exit', { chatId: s().activeStreamId, ...exit });
    expect(s()).toMatchObject({ running: false, error });
    expect(reply()).toMatchObject({ pending: false, error });
    // The next message clears the banner; the failed reply still says why, also once read back.
    const failed = reply().id;
    await s().send('again');
    expect(s().error).toBeNull();
    expect(s().messages.find((m) => m.id === failed)?.error).toBe(error);
    emit('claude:exit', { chatId: s().activeStreamId, code: 0, error: null });
    await vi.waitFor(() => expect(String(rows('SELECT messages_json FROM chats')[0]?.messages_json)).toContain('again'));
    L.resetLumisForTests();
    await s().resumeLatest();
    expect(s().messages.find((m) => m.id === failed)?.error).toBe(error);
  });

  it('applies a batch of events once, in order: later snapshots of a message replace its blocks, large results are cut', async () => {
    await s().send('work');
    const chatId = s().activeStreamId;
    const send = (event: Record<string, unknown>) => emit('claude:event', { chatId, event });
    const big = `{"lines": ${JSON.stringify('r'.repeat(50_000))}}`;
    let updates = 0;
    const off = useLumis.subscribe(() => updates++);
    for (let i = 1; i <= 100; i++) {
      send({ type: 'assistant', message: { id: `t${i}`, content: [{ type: 'text', text: `step ${i}` }] } });
      send({ type: 'assistant', message: { id: `b${i}`, content: [{ type: 'tool_use', id: `u${i}`, name: 'Bash', input: {} }] } });
      send({ type: 'user', message: { content: [{ type: 'tool_result', tool_use_id: `u${i}`, content: i === 7 ? big : `out ${i}` }] } });
    }
    send({ type: 'assistant', message: { id: 'b100', content: [{ type: 'tool_use', id: 'u100', name: 'Bash', input: {} }, { type: 'text', text: 'after' }] } });
    send({ type: 'assistant', message: { id: 't1', content: [{ type: 'text', text: 'step 1, again' }] } });
    await Promise.resolve();
    off();
    expect(updates).toBe(1);
    const shown = (reply().content as Record<string, unknown>[]).map((b) => b.text ?? b.id);
    expect(shown).toHaveLength(201);
    expect(shown.slice(0, 4)).toEqual(['step 1, again', 'u1', 'step 2', 'u2']);
    expect(shown.slice(-3)).toEqual(['step 100', 'u100', 'after']);
    expect(s().toolCalls.u8).toMatchObject({ state: 'ok', result: 'out 8' });
    // What the details show of the large result is all that is kept of it.
    expect(s().toolCalls.u7.state).toBe('ok');
    expect(s().toolCalls.u7.result).toBe(formatToolResult(big));
    expect(formatToolResult(s().toolCalls.u7.result)).toBe(formatToolResult(big));
  });

  it('a failed send shows its text in the reply at once', async () => {
    router.fail = 'Model “x” is unavailable.';
    await s().send('hi');
    expect(s()).toMatchObject({ running: false, error: 'Model “x” is unavailable.', activeStreamId: null });
    expect(reply()).toMatchObject({ content: 'Error: Model “x” is unavailable.', pending: false });
  });

  it('a turn stopped while its send was under way stays Stopped when the send then fails', async () => {
    let open!: () => void;
    router.gate = new Promise((r) => (open = r));
    router.fail = 'Cancelled before connector start';
    const going = s().send('hi');
    // The send is still under way (a slow probe of the tool) when the user stops.
    await vi.waitFor(() => expect(router.sends).toHaveLength(1));
    await s().cancel();
    open();
    await going;
    expect(s()).toMatchObject({ running: false, error: null });
    expect(reply()).toMatchObject({ stopped: true, pending: false, content: [] });
    expect(reply().error).toBeUndefined();
  });

  it('times out 180 s after the last event and frees the input', async () => {
    vi.useFakeTimers();
    await s().send('hi');
    const chatId = s().activeStreamId!;
    vi.advanceTimersByTime(170_000);
    await ev({ type: 'stderr', text: 'a\nb\nc\nd' });
    vi.advanceTimersByTime(170_000);
    expect(s().running).toBe(true);
    vi.advanceTimersByTime(10_000);
    expect(s()).toMatchObject({ running: false, activeStreamId: null, turnStartedAt: null, error: `${TIMEOUT_TEXT}\nb\nc\nd` });
    expect(reply()).toMatchObject({ content: `Error: ${TIMEOUT_TEXT}\nb\nc\nd`, pending: false });
    expect(router.cancels).toEqual([chatId]);
    // A late exit changes nothing.
    emit('claude:exit', { chatId, code: 0 });
    expect(s().error).toContain(TIMEOUT_TEXT);
  });

  it('cancel frees the input at once; the exit closes the reply without an error', async () => {
    await s().send('hi');
    const chatId = s().activeStreamId!;
    await ev({ type: 'assistant', message: { id: 'm', content: [{ type: 'text', text: 'part' }] } });
    await ev({ type: 'assistant', message: { id: 'm2', content: [{ type: 'tool_use', id: 'tu9', name: 'Bash', input: {} }] } });
    await s().cancel();
    expect(router.cancels).toEqual([chatId]);
    // The stopped tool is no longer what Lumis is doing.
    expect(s().toolCalls.tu9.state).toBe('stopped');
    expect(s()).toMatchObject({ running: false, activeStreamId: null });
    expect(reply().pending).toBe(true);
    // The exit says that output the agent wrote after the stop was left out.
    emit('claude:exit', { chatId, code: 143, error: 'Cancelled by the user', cut: true });
    expect(reply().pending).toBe(false);
    expect(s().error).toBeNull();
    // The partial text stays, marked as stopped, also when the thread is read back.
    expect(reply()).toMatchObject({ stopped: true, cut: true, content: expect.arrayContaining([{ type: 'text', text: 'part' }]) });
    await vi.waitFor(() => expect(rows("SELECT id FROM chats WHERE origin = 'lumis'")).toHaveLength(1));
    const id = s().threadId;
    L.resetLumisForTests();
    await s().loadThread(id);
    expect(reply()).toMatchObject({ stopped: true, cut: true, content: expect.arrayContaining([{ type: 'text', text: 'part' }]) });
  });

  it('a reply that ends with the panel closed goes to the companion bubble and is spoken when asked', async () => {
    const speak = vi.spyOn(L.lumisHooks, 'speak');
    s().setTtsEnabled(true);
    await s().send('hi');
    await ev({ type: 'assistant', message: { id: 'm', content: [{ type: 'text', text: '**Done** with `x`.' }] } });
    emit('claude:exit', { chatId: s().activeStreamId, code: 0 });
    expect(speak).toHaveBeenCalledWith('**Done** with `x`.');
    expect(s().replyBubble).toMatchObject({ text: '**Done** with `x`.', messageId: reply().id });
    await vi.waitFor(() => expect(rows("SELECT value FROM app_state WHERE key = 'lumis.ttsEnabled'")).toEqual([{ value: 'true' }]));
  });

  it('a thread read back keeps each call’s end state: done, failed with its text, stopped; older rows read as done', async () => {
    await s().send('write it');
    await ev({ type: 'assistant', message: { id: 'm1', content: [
      { type: 'tool_use', id: 'ok1', name: 'mcp__vorne__vorne_list_projects', input: {} },
      { type: 'tool_use', id: 'bad1', name: 'mcp__vorne__vorne_write_file', input: { path: '/x' } },
      { type: 'tool_use', id: 'run1', name: 'Bash', input: { command: 'sleep 9' } },
    ] } });
    await ev({ type: 'user', message: { content: [
      { type: 'tool_result', tool_use_id: 'ok1', content: 'two projects', is_error: false },
      { type: 'tool_result', tool_use_id: 'bad1', content: [{ type: 'text', text: 'permission denied: /x' }], is_error: true },
    ] } });
    const chatId = s().activeStreamId;
    await s().cancel();
    emit('claude:exit', { chatId, code: null, error: null });
    await vi.waitFor(() => expect(rows("SELECT id FROM chats WHERE origin = 'lumis'")).toHaveLength(1));
    const id = s().threadId;
    L.resetLumisForTests();
    await s().loadThread(id);
    expect(Object.values(s().toolCalls).map((c) => [c.id, c.state, c.result])).toEqual([
      ['ok1', 'ok', 'two projects'], ['bad1', 'error', 'permission denied: /x'], ['run1', 'stopped', undefined],
    ]);
    current.t!.db.exec(`UPDATE chats SET messages_json = '[{"id":"a","role":"assistant","content":[{"type":"tool_use","id":"old","name":"Bash","input":{}}]}]'`);
    await s().loadThread(id);
    expect(s().toolCalls.old.state).toBe('ok');
  });

  it('an unreadable stored thread counts as empty', async () => {
    current.t!.db.exec(`INSERT INTO chats (id, title, messages_json, searchable_text, total_cost_usd, origin, created_at, updated_at)
      VALUES ('C1', 't', '{broken', '', 0, 'lumis', 1, 1)`);
    await s().resumeLatest();
    expect(s()).toMatchObject({ threadId: 'C1', messages: [], running: false });
  });
});
