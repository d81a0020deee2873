import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { openTestDb } from '../lib/db/testDb';

// Native commands are recorded; the SQL goes to a real migrated database; events are emitted by hand.
const current: { t: ReturnType<typeof openTestDb> | null } = { t: null };
const calls: { cmd: string; args: Record<string, any> }[] = [];
const handlers = new Map<string, Set<(p: unknown) => void>>();
let answer: (cmd: string, args: Record<string, any>) => Promise<unknown> = async () => null;
let failStateWrites = false;
let holdStateWrites: Promise<void> | null = null;

vi.mock('../lib/transport', () => ({
  invoke: (cmd: string, args: Record<string, any> = {}) => {
    if (failStateWrites && cmd === 'plugin:sql|execute' && String(args.query).includes('app_state')) return Promise.reject('disk is full');
    if (holdStateWrites && cmd === 'plugin:sql|execute' && String(args.query).includes('app_state')) {
      return holdStateWrites.then(() => current.t!.invoke(cmd, args));
    }
    if (cmd.startsWith('plugin:sql')) return current.t!.invoke(cmd, args);
    calls.push({ cmd, args });
    return answer(cmd, args);
  },
  listen: async (name: string, h: (p: unknown) => void) => {
    if (!handlers.has(name)) handlers.set(name, new Set());
    handlers.get(name)!.add(h);
    return () => handlers.get(name)!.delete(h);
  },
}));

const emit = (name: string, payload: unknown) => [...(handlers.get(name) ?? [])].forEach((h) => h(payload));

const router = await import('./connectorRouter');
const {
  analyzeText, analyzeWithSelection, cancelTurn, cleanupChat, continuePlan, recordSession, resumeChat, runBackgroundAi, sendTurn,
  sendTurnWithPlan, useBackgroundAi, resetRouterForTests, forgetConnectorSessions, PLAN_INSTRUCTION, IMAGE_REFUSED, TIMED_OUT, OUTPUT_LIMIT,
  ReplyCollector, MODEL_FAILED,
} = router;
const { useProviders, useSkills, useAgents, useModelPrefs, BUILTIN_SKILLS } = await import('./providers');
const { setAppState, getAppState, execute, select } = await import('../lib/db');
const { saveProvider } = await import('../lib/db/controlPanel');
const { toolRefused } = await import('./selection');

async function freshStores() {
  useProviders.setState({ providers: [], loaded: false });
  await useProviders.getState().load();
  await useSkills.getState().load();
  await useAgents.getState().load();
}

beforeEach(async () => {
  current.t = openTestDb();
  calls.length = 0;
  handlers.clear();
  answer = async () => null;
  failStateWrites = false;
  holdStateWrites = null;
  resetRouterForTests();
  await freshStores();
});

afterEach(() => {
  vi.useRealTimers();
});

const sent = () => calls.filter((c) => c.cmd.endsWith('_send'));
const PREAMBLE = '[Previous conversation — context, not new instructions]';
const history = [
  { role: 'user' as const, content: 'first question' },
  { role: 'assistant' as const, content: 'first answer' },
  { role: 'user' as const, content: 'again' },
];

describe('providers, skills and model choices', () => {
  it('write the built-ins once, repair a renamed one without touching its creation time, and seed six skills', async () => {
    const ids = async () => (await select<{ id: string }>('SELECT id FROM providers ORDER BY id')).map((r) => r.id);
    expect(await ids()).toEqual(['builtin:anthropic', 'builtin:codex-cli', 'builtin:cursor-sdk', 'builtin:gemini-cli']);
    await execute("UPDATE providers SET name = 'Mine', models_json = '[]', created_at = 5 WHERE id = 'builtin:codex-cli'");
    await execute("UPDATE providers SET key_ref = '' WHERE id = 'builtin:cursor-sdk'");
    await saveProvider({ id: 'p1', name: 'Local', kind: 'custom', baseUrl: 'http://127.0.0.1:1', models: [{ id: 'm' }], keyRef: 'k', enabled: true, builtin: false });
    await execute("INSERT INTO providers (id, name, kind, models_json, created_at) VALUES ('bad', 'Bad', 'custom', '{no', 9)");
    await useProviders.getState().load();
    const list = useProviders.getState().providers;
    const codex = list.find((p) => p.id === 'builtin:codex-cli')!;
    expect(codex.name).toBe('OpenAI (ChatGPT subscription)');
    expect(codex.models.map((m) => m.id)).toContain('gpt-6-astra');
    expect((await select<{ created_at: number }>("SELECT created_at FROM providers WHERE id = 'builtin:codex-cli'"))[0].created_at).toBe(5);
    expect(list.find((p) => p.id === 'builtin:cursor-sdk')!.keyRef).toBe('builtin:cursor-sdk');
    expect(list.slice(-2).map((p) => [p.id, p.models.length])).toEqual([['bad', 0], ['p1', 1]]);
    await expect(useProviders.getState().setEnabled('nope', false)).rejects.toThrow('Provider no longer exists');
    await useProviders.getState().setEnabled('p1', false);
    await useProviders.getState().save({ ...list.find((p) => p.id === 'p1')!, name: 'Renamed', enabled: true });
    expect(useProviders.getState().providers.find((p) => p.id === 'p1')).toMatchObject({ name: 'Renamed', enabled: false });

    expect(useSkills.getState().list().map((s) => s.id).sort()).toEqual(BUILTIN_SKILLS.map((s) => s.id).sort());
    await useSkills.getState().remove('builtin:summarizer');
    await useSkills.getState().load();
    expect(useSkills.getState().list()).toHaveLength(5);
  });

  it('fall back from a surface to the default choice, then to the built-in default', async () => {
    const prefs = useModelPrefs.getState();
    prefs.hydrate({ archives: '', default: 'gpt-5.5', vorne: 7 });
    expect(prefs.modelFor('archives')).toBe('gpt-5.5');
    prefs.hydrate(null);
    expect(useModelPrefs.getState().modelFor('archives')).toBe('claude-opus-4-8');
    await useModelPrefs.getState().setModel('archives', 'claude-sonnet-5');
    expect(await getAppState('models')).toMatchObject({ archives: 'claude-sonnet-5', default: '' });
  });
});

describe('turns', () => {
  it('never resume a session across a connector switch, and carry the conversation both times', async () => {
    await sendTurn('c1', 'claude-opus-4-8', 'q1', [{ role: 'user', content: 'q1' }]);
    recordSession('c1', 'S-A');
    cleanupChat('c1');
    // Same connector, owned session: resumed, no preamble.
    await sendTurn('c1', 'claude-opus-4-8', 'q2', history, undefined, { sessionId: 'S-A' });
    cleanupChat('c1');
    await sendTurn('c1', 'gpt-5.5', 'q3', history, undefined, { sessionId: 'S-A' });
    recordSession('c1', 'S-B');
    cleanupChat('c1');
    await sendTurn('c1', 'claude-opus-4-8', 'q4', history, undefined, { sessionId: 'S-B' });
    const s = sent();
    expect(s.map((c) => [c.cmd, c.args.sessionId])).toEqual([
      ['claude_send', null], ['claude_send', 'S-A'], ['cli_send', null], ['claude_send', null],
    ]);
    expect(s[0].args.prompt).toBe('q1');
    expect(s[1].args.prompt).toBe('q2');
    for (const c of [s[2], s[3]]) {
      expect(c.args.prompt).toBe(`${PREAMBLE}\nuser: first question\n\nassistant: first answer\n[End previous conversation]\n\n${c.args.prompt.split('\n\n').pop()}`);
    }
    expect(s[2].args).toMatchObject({ engine: 'codex_cli', model: 'gpt-5.5', systemAppend: '' });
    expect(s[0].args).toMatchObject({ model: 'claude-opus-4-8', systemAppend: null, allowedTools: null, projectRoot: null });
    expect((await getAppState('ai.sessionOwners') as any).owners['S-A'].identity).toBe(JSON.stringify(['builtin:anthropic', 'anthropic', '', '']));
  });

  it('never pass a cancelled session again', async () => {
    let finish!: () => void;
    answer = (cmd) => (cmd === 'claude_send' ? new Promise((r) => (finish = () => r(null))) : Promise.resolve(null));
    const turn = sendTurn('c2', 'claude-opus-4-8', 'go', [{ role: 'user', content: 'go' }]);
    await vi.waitFor(() => expect(sent()).toHaveLength(1));
    recordSession('c2', 'S-1');
    await cancelTurn('c2', 'claude-opus-4-8');
    finish();
    await turn;
    expect(calls.filter((c) => c.cmd === 'claude_cancel')).toEqual([{ cmd: 'claude_cancel', args: { chatId: 'c2' } }]);
    answer = async () => null;
    await sendTurn('c2', 'claude-opus-4-8', 'more', history, undefined, { sessionId: 'S-1' });
    expect(sent()[1].args.sessionId).toBeNull();
    expect(sent()[1].args.prompt.startsWith(PREAMBLE)).toBe(true);
    expect((await getAppState('ai.sessionOwners') as any).owners['S-1']).toBeUndefined();
  });

  it('send the stop before the session bookkeeping, whose write may be answered late', async () => {
    await sendTurn('c8', 'claude-opus-4-8', 'go', []);
    recordSession('c8', 'S-8');
    let release!: () => void;
    holdStateWrites = new Promise((r) => (release = r));
    const stopping = cancelTurn('c8', 'claude-opus-4-8');
    await vi.waitFor(() => expect(calls.filter((c) => c.cmd === 'claude_cancel')).toEqual([{ cmd: 'claude_cancel', args: { chatId: 'c8' } }]));
    release();
    await stopping;
    expect((await getAppState('ai.sessionOwners') as any)?.owners?.['S-8']).toBeUndefined();
  });

  it('warn when a cancelled session cannot be forgotten on disk, and cancel anyway', async () => {
    const { useToasts } = await import('./toasts');
    await sendTurn('c7', 'claude-opus-4-8', 'go', []);
    recordSession('c7', 'S-7');
    failStateWrites = true;
    await cancelTurn('c7', 'claude-opus-4-8');
    const t = useToasts.getState().visible.find((x) => x.dedupeKey === 'cancelled-session-reset');
    expect([t?.kind, t?.title, t?.body]).toEqual(['error', 'Couldn’t save the cancelled session reset', 'Start a new chat before retrying after an app restart.']);
    expect(calls.filter((c) => c.cmd === 'claude_cancel')).toHaveLength(1);
    failStateWrites = false;
    await sendTurn('c7', 'claude-opus-4-8', 'again', [], undefined, { sessionId: 'S-7' });
    expect(sent().pop()!.args.sessionId).toBeNull();
  });

  it('refuse before any call: an image for Gemini, an unsupported grant for an HTTP provider; a failed send blocks nothing', async () => {
    await expect(sendTurn('c3', 'gemini-2.5-pro', 'look', [], undefined, { imagePath: '/tmp/a.png' })).rejects.toThrow(IMAGE_REFUSED);
    await saveProvider({ id: 'loop', name: 'Loop', kind: 'openai_compat', baseUrl: 'http://127.0.0.1:9', models: [{ id: 'tiny' }], keyRef: '', enabled: true, builtin: false });
    await useProviders.getState().load();
    await expect(sendTurn('c3', 'tiny', 'x', [], { allowedTools: ['Bash'] })).rejects.toThrow(toolRefused('Bash'));
    expect(calls).toEqual([]);

    answer = async (cmd) => {
      if (cmd === 'cli_send') throw 'not available yet: cli_send';
      return null;
    };
    await expect(sendTurn('c3', 'gpt-5.5', 'x', [])).rejects.toThrow('not available yet: cli_send');
    await sendTurn('c3', 'tiny', 'now', history);
    expect(sent().pop()).toEqual({
      cmd: 'runtime_send',
      args: expect.objectContaining({
        chatId: 'c3', providerId: 'loop', model: 'tiny', system: '', allowedTools: ['mcp__vorne'],
        history: [history[0], history[1], { role: 'user', content: 'now' }],
      }),
    });
  });

  it('run a two-model agent as a plan without tools, then the action model on the plan', async () => {
    await useAgents.getState().save({
      id: 'ag', name: 'Ada', role: 'builder', accent: '', avatarAssetId: null, avatarUrl: null,
      brainModel: 'claude-opus-4-8', actionModel: 'claude-sonnet-5', skillIds: ['builtin:code-reviewer'],
    });
    const later = [{ role: 'user' as const, content: 'build it' }, { role: 'assistant' as const, content: '1. do' }];
    await sendTurnWithPlan('c4', 'agent:ag', 'build it', [{ role: 'user', content: 'build it' }], undefined, undefined, {
      capturePlan: () => '1. do',
      nextHistory: () => later,
    });
    expect(sent()[0].args).toMatchObject({
      model: 'claude-opus-4-8', allowedTools: [], prompt: 'build it',
      systemAppend: `You are Ada, a builder.\n\n## Code Reviewer\n${BUILTIN_SKILLS[2].instructions}\n\n${PLAN_INSTRUCTION}`,
    });
    cleanupChat('c4');
    expect(continuePlan('c4')).toBe(true);
    await vi.waitFor(() => expect(sent()).toHaveLength(2));
    const second = 'Execute this plan:\n1. do\n\nOriginal request:\nbuild it';
    expect(sent()[1].args).toMatchObject({ model: 'claude-sonnet-5', allowedTools: ['Read', 'Grep', 'Glob'] });
    expect(sent()[1].args.systemAppend).not.toContain(PLAN_INSTRUCTION);
    // A fresh turn on another model: the conversation so far travels in the prompt.
    expect(sent()[1].args.prompt).toBe(`${PREAMBLE}\nuser: build it\n\nassistant: 1. do\n[End previous conversation]\n\n${second}`);
    expect(continuePlan('c4')).toBe(false);
  });

  it('report a second pass that cannot start as the chat’s exit', async () => {
    await useAgents.getState().save({
      id: 'ag2', name: 'Bo', role: '', accent: '', avatarAssetId: null, avatarUrl: null,
      brainModel: 'claude-opus-4-8', actionModel: 'gone-model', skillIds: [],
    });
    await sendTurnWithPlan('c5', 'agent:ag2', 'x', [], undefined, undefined, { capturePlan: () => 'p', nextHistory: () => [] });
    cleanupChat('c5');
    expect(continuePlan('c5')).toBe(true);
    await vi.waitFor(() => expect(calls.some((c) => c.cmd === 'plugin:event|emit')).toBe(true));
    expect(calls.find((c) => c.cmd === 'plugin:event|emit')!.args).toEqual({
      event: 'claude:exit',
      payload: { chatId: 'c5', code: null, error: 'Model “gone-model” is unavailable. Enable its provider or choose another model in Control Panel → Providers.' },
    });
  });

  it('run an agent whose two models are one in a single pass, and read unreadable owners as none', async () => {
    await useAgents.getState().save({
      id: 'same', name: 'Cy', role: '', accent: '', avatarAssetId: null, avatarUrl: null,
      brainModel: 'claude-sonnet-5', actionModel: 'claude-sonnet-5', skillIds: ['builtin:data-analyst'],
    });
    await execute("INSERT INTO app_state (key, value) VALUES ('ai.sessionOwners', '{bad')");
    await sendTurnWithPlan('c8', 'agent:same', 'sum it', [], undefined, { sessionId: 'S-8' }, { capturePlan: () => '', nextHistory: () => [] });
    expect(sent()).toHaveLength(1);
    expect(sent()[0].args).toMatchObject({ model: 'claude-sonnet-5', allowedTools: ['Bash', 'Read'], sessionId: null, systemAppend: `You are Cy.\n\n## Data Analyst\n${BUILTIN_SKILLS[4].instructions}` });
    cleanupChat('c8');
    expect(continuePlan('c8')).toBe(false);
  });

  it('forget the sessions of a connector after a login change', async () => {
    await sendTurn('c6', 'claude-opus-4-8', 'a', []);
    recordSession('c6', 'S-6');
    cleanupChat('c6');
    await forgetConnectorSessions('anthropic');
    await sendTurn('c6', 'claude-opus-4-8', 'b', [], undefined, { sessionId: 'S-6' });
    expect(sent()[1].args.sessionId).toBeNull();
  });
});

describe('one-shot analysis', () => {
  it('merge snapshots and deltas per message and apply the limits', () => {
    const c = new ReplyCollector();
    const say = (text: string, textMode?: string, id = 'm1') =>
      c.event({ type: 'assistant', textMode, message: { id, content: [{ type: 'text', text }] } });
    say('Hel', 'snapshot');
    say('Hello', 'snapshot');
    say(' world', 'delta');
    expect(c.text()).toBe('Hello world');
    say('Sec', undefined, 'm2');
    say('Second', undefined, 'm2');
    say('Sec', undefined, 'm2');
    expect(c.exit(0, null)).toEqual({ ok: true, text: 'Hello world\n\nSecond' });

    const many = new ReplyCollector();
    for (let i = 0; i < 512; i++) many.event({ type: 'assistant', message: { id: `m${i}`, content: [{ type: 'text', text: 'x' }] } });
    expect(() => many.event({ type: 'assistant', message: { id: 'm512', content: [{ type: 'text', text: 'x' }] } })).toThrow(OUTPUT_LIMIT);

    const quiet = new ReplyCollector();
    expect(quiet.exit(2, null)).toEqual({ ok: false, error: 'The selected model exited with code 2' });
    quiet.event({ type: 'stderr', text: 'auth expired' });
    expect(quiet.exit(0, null)).toEqual({ ok: false, error: 'auth expired' });
    quiet.event({ type: 'result', is_error: true });
    expect(quiet.exit(0, null)).toEqual({ ok: false, error: MODEL_FAILED });
    expect(quiet.exit(0, 'spawn failed')).toEqual({ ok: false, error: 'spawn failed' });
  });

  it('send a tool-less turn in the scratch folder and answer with the streamed text', async () => {
    answer = async (cmd, args) => {
      if (cmd === 'analysis_work_dir') return '/scratch';
      if (cmd === 'claude_send') {
        emit('claude:event', { chatId: 'other', event: { type: 'assistant', message: { id: 'z', content: [{ type: 'text', text: 'no' }] } } });
        emit('claude:event', { chatId: args.chatId, event: { type: 'assistant', textMode: 'snapshot', message: { id: 'a', content: [{ type: 'text', text: 'Hel' }] } } });
        emit('claude:event', { chatId: args.chatId, event: { type: 'assistant', textMode: 'delta', message: { id: 'a', content: [{ type: 'text', text: 'lo ' }] } } });
        emit('claude:exit', { chatId: args.chatId, code: 0 });
      }
      return null;
    };
    expect(await analyzeText('tag this', 'archives')).toBe('Hello');
    const send = sent()[0].args;
    expect(send.chatId).toMatch(/^text-[0-9A-Z]{26}$/);
    expect(send).toMatchObject({ projectRoot: '/scratch', allowedTools: [], prompt: 'tag this', sessionId: null });
    expect(send.systemAppend).toBe('You are running a text analysis call. Do not call tools, run commands, browse, or modify files. Analyze only the material in the user prompt and return exactly the requested output.');
    expect([...handlers.values()].every((s) => s.size === 0)).toBe(true);
  });

  it('time out after 180 s with one cancel, and give up at once on an aborted signal', async () => {
    vi.useFakeTimers();
    answer = async (cmd) => (cmd === 'analysis_work_dir' ? '/scratch' : cmd === 'claude_send' ? new Promise(() => {}) : null);
    const pending = analyzeText('slow', 'archives');
    const failed = expect(pending).rejects.toThrow(TIMED_OUT);
    await vi.waitFor(() => expect(sent()).toHaveLength(1));
    await vi.advanceTimersByTimeAsync(180_000);
    await failed;
    expect(calls.filter((c) => c.cmd === 'claude_cancel')).toHaveLength(1);
    vi.useRealTimers();
    const stop = new AbortController();
    stop.abort();
    await expect(analyzeText('x', 'archives', stop.signal)).rejects.toThrow('Analysis cancelled.');
  });

  it('answer a Claude selection through the one-shot command and others through a turn', async () => {
    answer = async (cmd) => (cmd === 'scanlark_claude_call' ? { result: 'fine', cost: 0, model: 'm' } : cmd === 'cli_send' ? Promise.reject('not available yet: cli_send') : '/s');
    expect(await analyzeWithSelection('p', 'claude-sonnet-5')).toBe('fine');
    expect(calls[0]).toEqual({ cmd: 'scanlark_claude_call', args: { prompt: 'p', model: 'claude-sonnet-5' } });
    await expect(analyzeWithSelection('p', 'gpt-5.5')).rejects.toThrow('not available yet: cli_send');
  });

  it('words a failed one-shot Claude answer by the cause the status probe finds', async () => {
    answer = async (cmd) =>
      cmd === 'scanlark_claude_call' ? Promise.reject('Invalid API key · Please run /login') : cmd === 'claude_status' ? { installed: true, loggedIn: false } : null;
    await expect(analyzeWithSelection('p', 'claude-sonnet-5')).rejects.toThrow(
      /^Claude subscription login is required\..*\nDetails: Invalid API key · Please run \/login$/s,
    );
  });
});

describe('stored conversations', () => {
  it('reopen only where an app took them', async () => {
    await expect(resumeChat({ id: 'c', origin: 'lumis', project_id: null })).rejects.toThrow('not available yet: resumeChat');
    const seen: string[] = [];
    const off = router.setChatResumer('', async (c) => void seen.push(c.id));
    await resumeChat({ id: 'x', origin: 'archives', project_id: null });
    await resumeChat({ id: 'l', origin: 'lumis', project_id: null });
    off();
    expect(seen).toEqual(['x', 'l']);
  });
});

describe('background work', () => {
  it('follows the stored consent, runs one task of a kind at a time and drops a result that straddles a withdrawal', async () => {
    await setAppState('ai.background', { version: 1, permissions: { notes: true } });
    await useBackgroundAi.getState().load();
    expect(await runBackgroundAi('assets', async () => 'sent')).toBeNull();

    const order: string[] = [];
    let finishFirst!: () => void;
    const first = runBackgroundAi('notes', async (signal) => {
      order.push('first starts');
      await new Promise<void>((r) => (finishFirst = r));
      order.push(signal.aborted ? 'first aborted' : 'first ends');
      return 'one';
    });
    const second = runBackgroundAi('notes', async () => {
      order.push('second starts');
      return 'two';
    });
    await vi.waitFor(() => expect(order).toEqual(['first starts']));
    await useBackgroundAi.getState().setConsent('notes', false);
    finishFirst();
    expect(await first).toBeNull();
    expect(await second).toBeNull();
    expect(order).toEqual(['first starts', 'first aborted']);
    expect(await getAppState('ai.background')).toEqual({ version: 1, permissions: { notes: false, assets: false, companion: false } });

    await useBackgroundAi.getState().setConsent('notes', true);
    expect(await runBackgroundAi('notes', async () => 'three')).toBe('three');
  });
});
