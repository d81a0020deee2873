import { beforeEach, describe, expect, it, vi } from 'vitest';
import { openTestDb } from '../../../lib/db/testDb';

const current: { t: ReturnType<typeof openTestDb> | null } = { t: null };
const calls: { cmd: string; args: Record<string, any> }[] = [];
const disk = new Map<string, string>();
let sendAnswer: () => Promise<unknown> = async () => null;
vi.mock('../../../lib/transport', () => ({
  invoke: async (cmd: string, args: Record<string, any> = {}) => {
    if (cmd.startsWith('plugin:sql')) return current.t!.invoke(cmd, args);
    calls.push({ cmd, args });
    if (cmd.endsWith('_send')) return sendAnswer();
    if (cmd === 'read_file') {
      if (!disk.has(args.path)) throw 'No such file or directory (os error 2)';
      return disk.get(args.path);
    }
    if (cmd === 'git_working_diff') return `diff --git a/a.ts b/a.ts\n${'+x\n'.repeat(10_000)}`;
    if (cmd === 'read_dir_tree') {
      const files = [...disk.keys()].filter((p) => p.startsWith(`${args.path}/`));
      return { name: 'p', path: args.path, is_dir: true, children: files.map((p) => ({ name: p, path: p, is_dir: false })) };
    }
    return null;
  },
  listen: async () => () => {},
}));

const { useVornixChat, applyEvent, checkedEvent, checkedExit, renderMessage, chatFromRow, chatRow } = await import('./chat');
const { sendVornixMessage, cancelVornix, installVornix } = await import('./turns');
const { internalEvents } = await import('../../../lib/internalEvents');
const { useModelPrefs } = await import('../../../shell/providers');
const { generateCommitMessage, COMMIT_PROMPT } = await import('./commitMessage');
const { useToasts } = await import('../../../shell/toasts');
const { encodeSelection } = await import('../../../shell/selection');
const ctx = await import('./context');
const idx = await import('./codeIndex');
const { setCodeEmbedderForTests } = await import('./embedder');
const { useFsVersion, useProjectStore } = await import('../stores');
const { useProviders } = await import('../../../shell/providers');
const { resetRouterForTests, cleanupChat } = await import('../../../shell/connectorRouter');

const ROOT = '/proj';
// Counts embedding calls; a text's vector is a fixed unit vector, the query's leans towards "alpha".
let embedCalls: string[][] = [];
setCodeEmbedderForTests({
  embedMany: async (texts) => {
    embedCalls.push(texts);
    return texts.map((t) => Float32Array.from(t.includes('alpha') ? [1, 0] : [0, 1]));
  },
});

const sent = () => calls.filter((c) => c.cmd === 'claude_send').map((c) => String(c.args.prompt));

beforeEach(async () => {
  current.t = openTestDb();
  calls.length = 0;
  disk.clear();
  embedCalls = [];
  sendAnswer = async () => null;
  resetRouterForTests();
  useVornixChat.setState({ chat: null, running: false, pendingAssistantId: null });
  useProjectStore.setState({ active: { id: 'P1', name: 'proj', root_path: ROOT, last_opened_at: 0 } });
  useProviders.setState({ providers: [], loaded: false });
  await useProviders.getState().load();
});

describe('a Vornix turn', () => {
  it('puts the persona in front of the first message only, shows tool lines and cost, and bumps the files once per edit', async () => {
    await sendVornixMessage('hello');
    const chatId = useVornixChat.getState().chat!.id;
    expect(sent()[0]).toMatch(/^You are the AI code companion embedded inside Vorne[^]*\n\n---\n\nhello$/);
    expect(calls.find((c) => c.cmd === 'claude_send')!.args.chatId).toBe(chatId);

    applyEvent({ type: 'system', subtype: 'init', session_id: 'S1' });
    applyEvent({ type: 'assistant', message: { content: [{ type: 'text', text: 'Editing.' }, { type: 'tool_use', id: 't1', name: 'Edit', input: { file_path: 'src/a.ts' } }] } });
    const fx = applyEvent({ type: 'user', message: { content: [{ type: 'tool_result', tool_use_id: 't1', content: 'ok' }] } });
    expect(fx.filesChanged).toBe(true);
    expect(applyEvent({ type: 'user', message: { content: [{ type: 'tool_result', tool_use_id: 't1', is_error: true }] } }).filesChanged).toBe(false);
    applyEvent({ type: 'result', total_cost_usd: 0.0123 });
    const chat = useVornixChat.getState().chat!;
    expect(renderMessage(chat.messages[1])).toBe('Editing.\n\n`Edit` · src/a.ts');
    expect(chat.totalCostUsd).toBeCloseTo(0.0123);
    expect(chat.title).toBe('hello');

    await sendVornixMessage('and again');
    // The connector gets the earlier conversation, but no second persona.
    expect(sent()[1].endsWith('\n\nand again')).toBe(true);
    expect(sent()[1]).not.toContain('You are the AI code companion');
  });

  it('cancelling goes through the router, so a Codex turn is stopped by its own command', async () => {
    const before = useModelPrefs.getState().models;
    useModelPrefs.setState({ models: { ...before, vorne: encodeSelection('builtin:codex-cli', 'gpt-6-astra') } });
    try {
      await sendVornixMessage('hello codex');
      expect(calls.some((c) => c.cmd === 'cli_send')).toBe(true);
      await cancelVornix();
      const cancels = calls.filter((c) => c.cmd.endsWith('_cancel')).map((c) => c.cmd);
      expect(cancels).toEqual(['cli_cancel']);
    } finally {
      useModelPrefs.setState({ models: before });
    }
  });

  it('a failed send takes the message back out and ends the run', async () => {
    sendAnswer = async () => {
      throw 'claude not found';
    };
    await expect(sendVornixMessage('hello')).rejects.toThrow('claude not found');
    expect(useVornixChat.getState()).toMatchObject({ running: false });
    expect(useVornixChat.getState().chat!.messages).toEqual([]);
  });

  it('a turn that ran keeps its message and its reply: a failure with its text, a stop marked Stopped', async () => {
    const dispose = installVornix('vornix-test', () => {});
    try {
      const killed = 'The agent stopped unexpectedly (killed by a signal: SIGKILL).';
      sendAnswer = async () => {
        const chatId = useVornixChat.getState().chat!.id;
        applyEvent({ type: 'assistant', message: { content: [{ type: 'text', text: 'Half way.' }] } });
        // The app tells the turn's exit, then the send command fails with the same text.
        cleanupChat(chatId);
        internalEvents.dispatch('vorne.claude.exit', { chatId, code: null, error: killed });
        throw killed;
      };
      await sendVornixMessage('hello');
      let s = useVornixChat.getState();
      expect(s.running).toBe(false);
      expect(s.chat!.messages.map(renderMessage)).toEqual(['hello', `Half way.\n\n${killed}`]);

      // Stopped before the turn reported anything: the send fails, no exit comes.
      sendAnswer = async () => {
        await cancelVornix();
        throw 'Cancelled by the user';
      };
      await sendVornixMessage('again');
      s = useVornixChat.getState();
      expect(s).toMatchObject({ running: false, pendingAssistantId: null });
      expect(s.chat!.messages.slice(2).map((m) => [m.role, renderMessage(m), m.stopped === true])).toEqual([
        ['user', 'again', false], ['assistant', '', true],
      ]);
    } finally {
      dispose();
    }
  });

  it('a file chip suppresses the code context; a problems chip keeps it; short questions search nothing', async () => {
    disk.set(`${ROOT}/src/a.ts`, 'export const alpha = 1;');
    await idx.indexCodebase('P1', ROOT);
    embedCalls = [];
    useVornixChat.setState({ chat: null, running: false });
    await sendVornixMessage('alpha 11 ch'.padEnd(11, 'x'));
    expect(embedCalls).toEqual([]);
    useVornixChat.setState({ chat: null, running: false });
    await sendVornixMessage('where is alpha', [{ id: 'c', kind: 'problems', label: 'Problems' }]);
    expect(embedCalls).toEqual([['where is alpha']]);
    expect(sent()[1]).toContain('<item kind="code" name="src/a.ts:1-1">\nexport const alpha = 1;\n</item>');
    expect(sent()[1]).toContain('<item kind="problems" name="Problems">\n(no problems)\n</item>');
    useVornixChat.setState({ chat: null, running: false });
    embedCalls = [];
    await sendVornixMessage('where is alpha', [{ id: 'c', kind: 'file', label: 'src/a.ts', detail: `${ROOT}/src/a.ts` }]);
    expect(embedCalls).toEqual([]);
    expect(sent()[2]).toContain('<attached-context>\n<item kind="file" name="src/a.ts">\nexport const alpha = 1;\n</item>\n</attached-context>\n\nwhere is alpha');
  });
});

describe('the AI commit message', () => {
  it('asks with the first 24,000 characters of the diff; a failure says so and leaves the message alone', async () => {
    const prompts: string[] = [];
    expect(await generateCommitMessage(async (p) => (prompts.push(p), '  feat(editor): add x\n'))).toBe('feat(editor): add x');
    expect(prompts[0].startsWith(`${COMMIT_PROMPT}\n\ndiff --git a/a.ts b/a.ts\n+x`)).toBe(true);
    expect(prompts[0].length).toBe(COMMIT_PROMPT.length + 2 + 24_000);
    expect(await generateCommitMessage(async () => '   ')).toBeNull();
    useToasts.setState({ visible: [], queued: [], history: [] });
    expect(await generateCommitMessage(async () => { throw new Error('model down'); })).toBeNull();
    expect(useToasts.getState().history.map((t) => [t.title, t.body])).toEqual([["Couldn't generate a message", 'model down']]);
  });
});

describe('agent events and stored chats', () => {
  it.each([
    [{ chatId: 'x'.repeat(257), event: { type: 'assistant' } }, false],
    [{ chatId: 'c', event: { type: 't'.repeat(129) } }, false],
    [{ chatId: 'c', event: { type: 'result' } }, true],
    [{ chatId: 'c', event: 'nope' }, false],
  ])('event %# is taken: %s', (payload, ok) => {
    expect(checkedEvent(payload) !== null).toBe(ok);
  });

  it('snapshots of one message replace each other; the next message of the turn keeps the earlier ones', () => {
    useVornixChat.getState().newChat('P1');
    const say = (id: string, text: string) => applyEvent({ type: 'assistant', message: { id, content: [{ type: 'text', text }] } });
    say('m1', 'Read');
    say('m1', 'Reading');
    applyEvent({ type: 'assistant', message: { id: 'm1', content: [{ type: 'text', text: 'Reading' }, { type: 'tool_use', id: 't', name: 'Read', input: { file_path: 'a.ts' } }] } });
    say('m2', 'Done.');
    expect(renderMessage(useVornixChat.getState().chat!.messages[0])).toBe('Reading\n\n`Read` · a.ts\n\nDone.');
  });

  // Inputs as an MCP server or a sorted JSON object hands them on: the file comes first whatever the key order.
  it.each([
    [{ new_string: 'const x = 1;', old_string: 'let x;', path: 'src/a.ts', replace_all: false }, '`mcp__vorne__vorne_apply_edit` · src/a.ts'],
    [{ content: 'export {};', path: 'src/b.ts' }, '`mcp__vorne__vorne_write_file` · src/b.ts'],
    [{ limit: 5, q: 'needle' }, '`mcp__vorne__vorne_search_archive` · needle'],
  ])('a tool line for %j reads %s', (input, line) => {
    const name = line.slice(1, line.indexOf('`', 1));
    expect(renderMessage({ id: 'm', role: 'assistant', createdAt: 1, blocks: [{ type: 'tool_use', id: 't', name, input }] })).toBe(line);
  });

  it('drops an exit whose error is over 20,000 characters', () => {
    expect(checkedExit({ chatId: 'c', code: 1, error: 'e'.repeat(20_001) })).toBeNull();
    expect(checkedExit({ chatId: 'c', code: 0, error: null })).toEqual({ chatId: 'c', code: 0, error: null });
  });

  it('an error result appends its texts; unreadable messages_json opens an empty chat', () => {
    useVornixChat.getState().newChat('P1');
    useVornixChat.getState().setRunning(true);
    applyEvent({ type: 'result', is_error: true, errors: ['rate limited', 3, 'try later'] });
    const m = useVornixChat.getState().chat!.messages[0];
    expect(renderMessage(m)).toBe('rate limited\ntry later');
    expect(useVornixChat.getState().running).toBe(false);
    const row = { ...chatRow(useVornixChat.getState().chat!), messages_json: '{oops' };
    expect(chatFromRow(row).messages).toEqual([]);
    expect(chatRow(useVornixChat.getState().chat!)).toMatchObject({ origin: 'vorne', searchable_text: 'rate limited\ntry later' });
  });
});

describe('context chips', () => {
  it.each([
    ['@a.t', 4, { start: 0, word: 'a.t' }],
    ['see (@src', 9, { start: 5, word: 'src' }],
    ['mail me@host', 12, null],
    ['two words @x y', 14, null],
  ])('"%s" at %i is %j', (text, caret, want) => {
    expect(ctx.mentionAt(text, caret)).toEqual(want);
  });

  it('the picker answers the fixed entries by keyword, then fuzzy files and folders', async () => {
    const src = {
      markers: { errors: 1, warnings: 2, total: 3 },
      files: async () => ({ files: [`${ROOT}/src/a.ts`, `${ROOT}/src/b.rs`], folders: [`${ROOT}/src`] }),
      notes: () => null,
    };
    expect((await ctx.pickerAnswers('', ROOT, src)).map((a) => a.label)).toEqual([
      'Problems (1 errors, 2 warnings)', 'Davaduru output', 'Working diff',
    ]);
    const hits = await ctx.pickerAnswers('a.t', ROOT, src);
    expect(hits[0]).toMatchObject({ kind: 'file', label: 'src/a.ts', detail: `${ROOT}/src/a.ts` });
    expect((await ctx.pickerAnswers('diff', ROOT, src)).map((a) => a.kind)).toEqual(['git-diff']);
  });

  it('an unreadable chip becomes its error text; long files and folders are cut', async () => {
    disk.set('/big.txt', 'x'.repeat(24_001));
    const [gone, big] = await ctx.resolveChips(
      [{ id: '1', kind: 'file', label: 'gone.ts', detail: '/gone.ts' }, { id: '2', kind: 'file', label: 'big', detail: '/big.txt' }],
      ROOT,
    );
    expect(gone.content).toBe('(could not attach: No such file or directory (os error 2))');
    expect(big.truncated).toBe(true);
    expect(big.content.endsWith('x\n… (truncated)')).toBe(true);
    const tree = { name: 'r', path: '/r', is_dir: true, children: Array.from({ length: 201 }, (_, i) => ({ name: `f${i}`, path: `/r/f${i}`, is_dir: false })) };
    const listing = ctx.folderListing(tree);
    expect(listing.content.split('\n')).toHaveLength(201);
    expect(listing.content.endsWith('f199\n… (listing truncated)')).toBe(true);
    expect(ctx.formatContext([{ id: '', kind: 'note', label: 'a "b"', content: 'c', truncated: false }])).toBe(
      '<attached-context>\n<item kind="note" name="a \'b\'">\nc\n</item>\n</attached-context>',
    );
  });
});

describe('the codebase index', () => {
  const lines = (n: number, at: Record<number, string> = {}) => Array.from({ length: n }, (_, i) => at[i + 1] ?? `  x${i + 1};`).join('\n');

  it.each([
    ['69 short lines', lines(69), [[1, 69]]],
    ['a declaration on line 15', lines(30, { 15: 'export function f() {' }), [[1, 14], [15, 30]]],
    ['a final newline', `${lines(30, { 15: 'export function f() {' })}\n`, [[1, 14], [15, 30]]],
    ['a declaration before 12 lines', lines(30, { 5: 'export function f() {' }), [[1, 30]]],
    ['150 lines', lines(150), [[1, 70], [71, 140], [141, 150]]],
    ['a heading and a selector', lines(40, { 13: '## Usage', 30: '.btn:hover {' }), [[1, 12], [13, 29], [30, 40]]],
  ])('%s', (_, text, want) => {
    expect(idx.chunkLines(text).map((c) => [c.startLine, c.endLine])).toEqual(want);
  });

  it.each([
    ['def run(self):', true], ['pub async fn main() {', true], ['impl Foo {', true], ['func main() {', true],
    ['type A = string;', true], ['const x = 1', true], ['  const x = 1', false], ['return x;', false],
  ])('"%s" starts a declaration: %s', (line, yes) => {
    expect(idx.startsDeclaration(line)).toBe(yes);
  });

  it('embeds in batches of 8, skips unchanged files and long-lined ones, and searches by score', async () => {
    disk.set(`${ROOT}/src/long.ts`, Array.from({ length: 20 }, (_, i) => `export const c${i} = ${i};\n${lines(11)}`).join('\n'));
    disk.set(`${ROOT}/min.js`, 'y'.repeat(1000));
    disk.set(`${ROOT}/README`, 'no extension');
    useFsVersion.getState().bump(); // as the project's watcher does
    await idx.indexCodebase('P1', ROOT);
    expect(embedCalls.map((b) => b.length)).toEqual([8, 8, 4]);
    expect(embedCalls[0][0]).toMatch(/^src\/long\.ts \(lines 1-12\)\nexport const c0 = 0;/);
    embedCalls = [];
    await idx.indexFile('P1', ROOT, `${ROOT}/src/long.ts`, (await current.t!.invoke('plugin:sql|select', {
      query: "SELECT hash FROM code_embeddings WHERE path = 'src/long.ts' LIMIT 1", values: [],
    }) as any[])[0].hash);
    expect(embedCalls).toEqual([]);
    disk.set(`${ROOT}/a.ts`, 'export const alpha = 1;');
    useFsVersion.getState().bump(); // as the project's watcher does
    await idx.indexCodebase('P1', ROOT);
    const hits = await idx.searchCodebase('alpha?', 'P1');
    expect(hits).toEqual([{ path: 'a.ts', startLine: 1, endLine: 1, score: 1 }]);
  });

  it('a project switch stops the run of the project left and indexes the new one, whose count is shown', async () => {
    // The run also awaits real work (module loads), which a busy machine makes slow: each step of
    // fake time is followed by a real pause, and the loops below wait for state, not for a count.
    const realTimeout = globalThis.setTimeout;
    const step = async () => {
      await vi.advanceTimersByTimeAsync(100);
      await new Promise((r) => realTimeout(r, 5));
    };
    vi.useFakeTimers();
    const stop = idx.startCodebaseIndexing();
    try {
      for (let i = 0; i < 40; i++) disk.set(`${ROOT}/f${i}.ts`, `export const v${i} = ${i};`);
      disk.set('/other/only.ts', 'export const alpha = 1;');
      useFsVersion.getState().bump(); // as the project's watcher does
      // Each embedding takes a while: the first project's run is still going at the switch.
      setCodeEmbedderForTests({
        embedMany: async (texts) => {
          embedCalls.push(texts);
          await new Promise((r) => setTimeout(r, 100));
          return texts.map(() => Float32Array.from([0, 1]));
        },
      });
      await vi.advanceTimersByTimeAsync(4000 + 500);
      expect(idx.useCodebaseIndex.getState()).toMatchObject({ state: 'indexing', total: 40 });
      for (let i = 0; i < 6000 && embedCalls.length === 0; i++) await step();
      const before = embedCalls.length;
      expect(before).toBeGreaterThan(0);
      expect(idx.useCodebaseIndex.getState().done).toBeLessThan(40);
      useProjectStore.setState({ active: { id: 'P2', name: 'other', root_path: '/other', last_opened_at: 0 } });
      expect(idx.useCodebaseIndex.getState()).toMatchObject({ state: 'idle', total: 0 });
      await vi.advanceTimersByTimeAsync(4000);
      for (let i = 0; i < 6000 && idx.useCodebaseIndex.getState().state !== 'ready'; i++) await step();
      expect(idx.useCodebaseIndex.getState()).toMatchObject({ state: 'ready', total: 1, done: 1 });
      // At most the file being embedded at the switch finished; the rest of the first project was left.
      expect(embedCalls.length - before).toBeLessThanOrEqual(2);
      expect(embedCalls.at(-1)?.[0]).toMatch(/^only\.ts/);
    } finally {
      stop();
      vi.useRealTimers();
      setCodeEmbedderForTests({
        embedMany: async (texts) => {
          embedCalls.push(texts);
          return texts.map((t) => Float32Array.from(t.includes('alpha') ? [1, 0] : [0, 1]));
        },
      });
    }
  });
});
