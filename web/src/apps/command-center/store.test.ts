import { beforeEach, describe, expect, it, vi } from 'vitest';
import { openTestDb } from '../../lib/db/testDb';

type Args = Record<string, any>;
const current: { t: ReturnType<typeof openTestDb> | null } = { t: null };
const calls: { cmd: string; args: Args }[] = [];
const native: Record<string, (args: Args) => Promise<unknown>> = {};

vi.mock('../../lib/transport', () => ({
  invoke: (cmd: string, args: Args = {}) => {
    if (cmd.startsWith('plugin:sql|')) return current.t!.invoke(cmd, args);
    calls.push({ cmd, args });
    const f = native[cmd];
    return f ? f(args) : Promise.reject(`not available: ${cmd}`);
  },
}));

const { parsePlan, readRunEvent, readRunExit, planningPrompt, briefingPrompt } = await import('./missions');
const { parseBody, opensAsFile } = await import('./body');
const cc = await import('./store');
const { onRunEvent, onRunExit } = await import('./plugin');

const state = () => cc.useCommandCenter.getState();
const rows = (sql: string) => current.t!.db.prepare(sql).all() as Record<string, any>[];
const piSends = () => calls.filter((c) => c.cmd === 'pi_send').map((c) => c.args);
const tick = () => new Promise((r) => setTimeout(r, 0));

// A pi run acted out through the page's own event handlers: a tool, its text, the result, the exit.
function actOut(reply: (prompt: string) => { text?: string; error?: string; code?: number }) {
  native.pi_send = async ({ runId, prompt }) => {
    await tick();
    const r = reply(prompt);
    onRunEvent({ runId, event: { kind: 'init', sessionId: 's1' } });
    onRunEvent({ runId, event: { kind: 'tool_use', id: 't1', name: 'bash', input: {} } });
    onRunEvent({ runId, event: { kind: 'tool_result', id: 't1', content: 'ok', isError: false } });
    if (r.text !== undefined) onRunEvent({ runId, event: { kind: 'assistant', text: r.text } });
    onRunEvent({ runId, event: { kind: 'result', sessionId: 's1', cost: 0.5 } });
    await onRunExit({ runId, code: r.code ?? (r.error ? null : 0), error: r.error ?? null });
    if (r.error) throw r.error;
    return null;
  };
}

// One run acted out at once with its text and a clean exit.
async function actOutOne(runId: string, text: string) {
  await tick();
  onRunEvent({ runId, event: { kind: 'assistant', text } });
  await onRunExit({ runId, code: 0, error: null });
  return null;
}

const plan = (directives: unknown[]) => ({ result: `Sure, here it is:\n${JSON.stringify({ directives })}\nGood luck.` });

beforeEach(async () => {
  current.t = openTestDb();
  calls.length = 0;
  for (const k of Object.keys(native)) delete native[k];
  native.cc_recent_artifacts = async () => [];
  native.pi_cancel = async () => null;
  cc.useCommandCenter.setState({
    profiles: [], channels: [], messages: [], missions: [], loaded: false, selectedProfileId: null, selectedChannelId: null,
    activeRun: null, planning: false, dispatching: false, proposedPlan: null, workingProfileId: null,
  });
  await cc.load();
});

describe('reading the General’s plan', () => {
  const keys = ['dev', 'research'];
  it.each([
    ['prose around the object', 'Plan:\n{"directives":[{"division":"dev","title":"T","instruction":"do"}]}\nthanks', [{ division: 'dev', title: 'T', instruction: 'do' }]],
    ['unknown division and empty instruction dropped', '{"directives":[{"division":"ops","instruction":"x"},{"division":"dev","instruction":""},{"division":"research","instruction":"r"}]}', [{ division: 'research', title: 'research', instruction: 'r' }]],
    ['missing or blank title becomes the division', '{"directives":[{"division":"dev","title":"  ","instruction":"i"}]}', [{ division: 'dev', title: 'dev', instruction: 'i' }]],
    ['"{" only after "}"', '} then {', []],
    ['no braces', 'I cannot plan this', []],
    ['not JSON', '{directives: nope}', []],
    ['directives not a list', '{"directives":{"division":"dev"}}', []],
    ['entries that are not objects', '{"directives":["dev",null,[1]]}', []],
  ])('%s', (_, reply, want) => {
    expect(parsePlan(reply, keys)).toEqual(want);
  });

  it('the prompts carry the divisions, the brief and the reports', () => {
    const p = planningPrompt([{ division: 'dev', name: 'Dev Captain', charter: 'Builds.' }], 'Ship it');
    expect(p).toContain('Available divisions:\n- division "dev" (Dev Captain): Builds.\n\nMission brief:\nShip it\n\nRespond with ONLY');
    expect(p.endsWith('If none fit, return {"directives":[]}.')).toBe(true);
    expect(briefingPrompt('M', 'b', [])).toMatch(/Original brief: b\n\nDivision reports:\n\(no reports\)$/);
    expect(briefingPrompt('M', 'b', [{ division: 'dev', report: 'r1' }, { division: 'research', report: 'r2' }])).toMatch(
      /Division reports:\n### dev\nr1\n\n### research\nr2$/,
    );
  });
});

describe('run events and exits of the wrong shape are ignored', () => {
  it.each([
    [{ runId: 'r', event: { kind: 'assistant', text: 'hi' } }, true],
    [{ runId: 'r', event: { kind: 'result', sessionId: 's', cost: 0.1 } }, true],
    [{ runId: 'r', event: { kind: 'result', sessionId: 's', cost: null } }, false],
    [{ runId: 'r', event: { kind: 'tool_result', id: 't', content: 'c' } }, false],
    [{ runId: 7, event: { kind: 'assistant', text: 'hi' } }, false],
    [{ runId: 'r', event: { kind: 'nope' } }, false],
    [{ runId: 'r', event: 'assistant' }, false],
    ['r', false],
  ])('event %j', (payload, ok) => {
    expect(readRunEvent(payload) !== null).toBe(ok);
  });
  it.each([
    [{ runId: 'r', code: 0, error: null }, true],
    [{ runId: 'r', code: null, error: 'boom' }, true],
    [{ runId: 'r', code: '0', error: null }, false],
    [{ runId: 'r', code: 0 }, false],
    [{ code: 0, error: null }, false],
  ])('exit %j', (payload, ok) => {
    expect(readRunExit(payload) !== null).toBe(ok);
  });
});

describe('message bodies', () => {
  it.each([
    ['See https://example.com/a/b. Done', [['text', 'See '], ['url', 'https://example.com/a/b'], ['text', '. Done']]],
    ['Wrote /home/me/site/index.html, and ~/x.png;', [['text', 'Wrote '], ['path', '/home/me/site/index.html'], ['text', ', and '], ['path', '~/x.png'], ['text', ';']]],
    ['at https://h.io/tmp/x and (/tmp/a.md)', [['text', 'at '], ['url', 'https://h.io/tmp/x'], ['text', ' and ('], ['path', '/tmp/a.md'], ['text', ')']]],
    ['not a/tmp/path nor /etc/passwd', [['text', 'not a/tmp/path nor /etc/passwd']]],
  ])('%s', (body, want) => {
    expect(parseBody(body).segments.map((s) => [s.kind, s.text])).toEqual(want);
  });

  it('splits off the produced files and knows which open as files', () => {
    expect(parseBody('Done.  \n\n⟦artifacts⟧\n/tmp/a.png\n\n /tmp/b.html \n')).toEqual({
      segments: [{ kind: 'text', text: 'Done.' }],
      produced: ['/tmp/a.png', '/tmp/b.html'],
    });
    expect(['/x/a.HTML', '/x/b.mov', '/x/c.txt', '/x/dir'].map(opensAsFile)).toEqual([true, true, false, false]);
  });
});

describe('the org', () => {
  it('is seeded once and read back in rank order; unreadable skills read as none', async () => {
    expect(rows('SELECT COUNT(*) AS n FROM cc_profiles')[0].n).toBe(6);
    expect(rows('SELECT COUNT(*) AS n FROM cc_channels')[0].n).toBe(6);
    current.t!.db.prepare("UPDATE cc_profiles SET skill_ids_json = '{oops' WHERE id = 'cc-prof-cap-dev'").run();
    await cc.load();
    expect(rows('SELECT COUNT(*) AS n FROM cc_profiles')[0].n).toBe(6);
    const tree = cc.orgTree();
    expect([tree.commander?.id, tree.general?.id, ...tree.captains.map((c) => c.id)]).toEqual([
      'cc-prof-commander', 'cc-prof-general', 'cc-prof-cap-design', 'cc-prof-cap-marketing', 'cc-prof-cap-research', 'cc-prof-cap-dev',
    ]);
    expect(tree.captains.at(-1)?.skillIds).toEqual([]);
    expect(tree.captains[0].skillIds.at(-1)).toBe('llm-wiki');
    expect(state().selectedChannelId).toBe('cc-chan-command');
  });

  it('a captain sees the command, cross and its own division channels', () => {
    cc.selectProfile('cc-prof-cap-dev');
    expect(cc.channelsForSelected().map((c) => c.id)).toEqual(['cc-chan-command', 'cc-chan-cross', 'cc-chan-div-dev']);
    cc.selectProfile('cc-prof-general');
    expect(cc.channelsForSelected()).toHaveLength(6);
  });

  it('autonomy is clamped and stored', async () => {
    await cc.setAutonomy('cc-prof-general', 7);
    expect(rows("SELECT autonomy_level FROM cc_profiles WHERE id = 'cc-prof-general'")[0].autonomy_level).toBe(3);
    await cc.setAutonomy('cc-prof-general', -2);
    expect(cc.orgTree().general?.autonomyLevel).toBe(0);
  });
});

describe('a chat run', () => {
  it('posts the Commander’s text, streams the run and posts the reply with only the files it did not name', async () => {
    native.cc_recent_artifacts = async () => ['/tmp/v/site.html', '/tmp/v/shot.png'];
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    native.pi_send = async ({ runId }) => {
      onRunEvent({ runId, event: { kind: 'tool_use', id: 't1', name: 'write', input: {} } });
      onRunEvent({ runId, event: { kind: 'assistant', text: ' Built /tmp/v/site.html ' } });
      onRunEvent({ runId: 'other', event: { kind: 'assistant', text: 'not mine' } });
      await gate;
      await onRunExit({ runId, code: 0, error: null });
      return null;
    };
    expect(cc.sendToProfile('cc-prof-cap-dev', 'cc-chan-div-dev', '  build it  ')).toBe(true);
    expect(cc.sendToProfile('cc-prof-cap-dev', 'cc-chan-div-dev', 'again')).toBe(false);
    await tick();
    expect(state().activeRun).toMatchObject({ text: ' Built /tmp/v/site.html ', tools: [{ name: 'write' }], status: 'streaming' });
    expect(cc.commandCenterRefusal()).toBe(cc.DISABLE_REFUSAL);
    const [send] = piSends();
    expect(send).toMatchObject({
      prompt: 'build it', model: cc.DEFAULT_MODEL, sessionId: 'cc_cc-prof-cap-dev',
      wikiRoot: 'command-center/divisions/dev/wiki',
    });
    expect(send.systemAppend).toMatch(/^Head of the Dev division\./);
    release();
    await vi.waitFor(() => expect(state().activeRun).toBeNull());
    const stored = rows("SELECT from_profile_id, to_profile_id, kind, body FROM cc_messages ORDER BY ts, rowid");
    expect(stored).toEqual([
      { from_profile_id: 'cc-prof-commander', to_profile_id: 'cc-prof-cap-dev', kind: 'chat', body: 'build it' },
      { from_profile_id: 'cc-prof-cap-dev', to_profile_id: 'cc-prof-commander', kind: 'chat', body: 'Built /tmp/v/site.html\n\n⟦artifacts⟧\n/tmp/v/shot.png' },
    ]);
    expect(cc.commandCenterRefusal()).toBeNull();
  });

  it('a message to a profile that no longer exists is refused without a run', () => {
    expect(cc.sendToProfile('cc-prof-gone', 'cc-chan-command', 'hello')).toBe(false);
    expect(cc.sendToProfile('cc-prof-general', 'cc-chan-command', '   ')).toBe(false);
    expect(piSends()).toEqual([]);
    expect(rows('SELECT * FROM cc_messages')).toEqual([]);
  });

  it('a run that fails to start posts its error', async () => {
    native.pi_send = async () => {
      throw 'pi: command not found';
    };
    cc.sendToProfile('cc-prof-general', 'cc-chan-command', 'hi');
    await vi.waitFor(() => expect(state().activeRun).toBeNull());
    expect(state().messages.map((m) => m.body)).toEqual(['hi', '⚠ pi: command not found']);
  });

  it.each([
    { end: 'status 0', code: 0, stop: false, body: 'partial answer' },
    { end: 'status 3', code: 3, stop: false, body: '⚠ pi exited with status 3' },
    { end: 'a signal', code: null, stop: false, body: '⚠ pi was ended by a signal' },
    { end: 'Stop', code: null, stop: true, body: 'partial answer\n\n**Stopped**' },
  ])('a run ended by $end without an error text posts “$body”', async ({ code, stop, body }) => {
    let exit!: () => Promise<void>;
    native.pi_send = ({ runId }) =>
      new Promise((resolve) => {
        onRunEvent({ runId, event: { kind: 'assistant', text: 'partial answer' } });
        exit = async () => {
          await onRunExit({ runId, code, error: null });
          resolve(null);
        };
      });
    cc.sendToProfile('cc-prof-cap-dev', 'cc-chan-div-dev', 'go');
    await vi.waitFor(() => expect(state().activeRun?.text).toBe('partial answer'));
    if (stop) cc.cancelRun();
    await exit();
    expect(state().activeRun).toBeNull();
    expect(rows("SELECT body FROM cc_messages WHERE from_profile_id = 'cc-prof-cap-dev'")).toEqual([{ body }]);
  });

  it('an exit for a run that is not active resolves a waiting step with the empty text', async () => {
    native.pi_send = () => new Promise(() => {});
    const step = cc.dispatchRun('cc-prof-cap-dev', 'cc-chan-div-dev', 'work');
    await tick();
    const runId = state().activeRun!.runId;
    cc.useCommandCenter.setState({ activeRun: null });
    await onRunExit({ runId, code: 0, error: null });
    await expect(step).resolves.toBe('');
    await expect(cc.dispatchRun('cc-prof-gone', 'cc-chan-div-dev', 'work')).resolves.toBe('');
  });
});

describe('missions', () => {
  const five = ['design', 'marketing', 'research', 'dev', 'dev'].map((division, i) => ({ division, title: `D${i}`, instruction: `do ${i}` }));

  it('with the General at autonomy 2, five directives become three, dispatched in order without approval, then a briefing', async () => {
    await cc.setAutonomy('cc-prof-general', 2);
    native.pi_oneshot = async () => plan(five);
    const active: (string | undefined)[] = [];
    actOut((prompt) => ({ text: `report on ${prompt.slice(0, 20)}` }));
    const inner = native.pi_send;
    native.pi_send = async (args) => {
      // Each step starts only after the one before it has finished.
      active.push(state().activeRun?.runId === args.runId ? 'own' : 'other');
      return inner(args);
    };
    await cc.startMission(' Launch ', ' the brief ');
    await vi.waitFor(() => expect(state().dispatching).toBe(false));
    expect(active).toEqual(['own', 'own', 'own', 'own']);
    const sends = piSends();
    expect(sends.map((s) => s.sessionId)).toEqual([
      'cc_cc-prof-cap-design', 'cc_cc-prof-cap-marketing', 'cc_cc-prof-cap-research', 'cc_cc-prof-general',
    ]);
    expect(sends[3].prompt).toContain('The mission "Launch" is complete.');
    expect(sends[3].prompt).toContain('### design\nreport on do 0');
    const mission = rows('SELECT * FROM cc_missions')[0];
    expect(mission).toMatchObject({ title: 'Launch', brief: 'the brief', status: 'done', autonomy_level: 1, origin_profile_id: 'cc-prof-commander' });
    const msgs = rows('SELECT channel_id, from_profile_id, to_profile_id, kind, body FROM cc_messages ORDER BY ts, rowid');
    expect(msgs.map((m) => [m.channel_id, m.kind])).toEqual([
      ['cc-chan-div-design', 'directive'], ['cc-chan-div-design', 'report'],
      ['cc-chan-div-marketing', 'directive'], ['cc-chan-div-marketing', 'report'],
      ['cc-chan-div-research', 'directive'], ['cc-chan-div-research', 'report'],
      ['cc-chan-command', 'report'],
    ]);
    expect(msgs[0]).toMatchObject({ from_profile_id: 'cc-prof-general', to_profile_id: 'cc-prof-cap-design', body: '**D0**\ndo 0' });
    expect(msgs[1]).toMatchObject({ from_profile_id: 'cc-prof-cap-design', to_profile_id: 'cc-prof-general' });
    expect(msgs[6]).toMatchObject({ from_profile_id: 'cc-prof-general', to_profile_id: 'cc-prof-commander' });
  });

  it('at autonomy 1 the plan waits for approval; rejecting blocks the mission', async () => {
    native.pi_oneshot = async () => plan(five);
    await cc.startMission('M', 'b');
    expect(state().proposedPlan?.directives).toHaveLength(5);
    expect(rows('SELECT status FROM cc_missions')[0].status).toBe('planned');
    expect(piSends()).toEqual([]);
    await cc.rejectMission();
    expect(state().proposedPlan).toBeNull();
    expect(rows('SELECT status FROM cc_missions')[0].status).toBe('blocked');
  });

  it('a failed planning call shows its text and leaves a plan that can only be rejected', async () => {
    native.pi_oneshot = async () => {
      throw 'pi one-shot run timed out';
    };
    await cc.startMission('M', 'b');
    expect(state().proposedPlan).toMatchObject({ directives: [], error: 'pi one-shot run timed out' });
    expect(state().planning).toBe(false);
  });

  it('a directive whose run fails leaves the mission blocked', async () => {
    native.pi_oneshot = async () => plan([five[3], { division: 'research', instruction: 'r' }]);
    actOut((prompt) => (prompt === 'do 3' ? { error: 'invalid UTF-8 in pi output' } : { text: 'fine' }));
    await cc.startMission('M', 'b');
    await cc.approveMission();
    expect(rows('SELECT status FROM cc_missions')[0].status).toBe('blocked');
    expect(state().messages.some((m) => m.body === '⚠ invalid UTF-8 in pi output' && m.channelId === 'cc-chan-div-dev')).toBe(true);
  });

  it('a directive whose pi exits with a failing status and no error text leaves the mission blocked', async () => {
    native.pi_oneshot = async () => plan([five[3], { division: 'research', instruction: 'r' }]);
    actOut((prompt) => (prompt === 'do 3' ? { text: 'half a report', code: 3 } : { text: 'fine' }));
    await cc.startMission('M', 'b');
    await cc.approveMission();
    expect(rows('SELECT status FROM cc_missions')[0].status).toBe('blocked');
    const dev = rows("SELECT kind, body FROM cc_messages WHERE channel_id = 'cc-chan-div-dev' ORDER BY ts, rowid");
    expect(dev.at(-1)).toEqual({ kind: 'report', body: '⚠ pi exited with status 3' });
  });

  it('Stop during a mission stops that step only: the next directive and the briefing run, and the mission is done', async () => {
    native.pi_oneshot = async () => plan([five[3], { division: 'research', instruction: 'r' }, { division: 'dev', instruction: 'last' }]);
    let exitStopped: (() => Promise<void>) | null = null;
    const stopped = new Promise<void>((resolve) => {
      native.pi_send = ({ runId, prompt }) => {
        if (prompt !== 'r') return actOutOne(runId, `report on ${prompt}`);
        return new Promise((done) => {
          onRunEvent({ runId, event: { kind: 'assistant', text: 'half way' } });
          exitStopped = async () => {
            await onRunExit({ runId, code: null, error: null });
            done(null);
          };
          resolve();
        });
      };
    });
    native.pi_cancel = async ({ runId }) => {
      expect(runId).toBe(state().activeRun?.runId);
      await exitStopped!();
      return null;
    };
    await cc.startMission('M', 'b');
    const dispatch = cc.approveMission();
    await stopped;
    await vi.waitFor(() => expect(state().activeRun?.text).toBe('half way'));
    cc.cancelRun();
    await dispatch;
    expect(piSends().map((s) => s.prompt.startsWith('You are the General') ? 'briefing' : s.prompt)).toEqual(['do 3', 'r', 'last', 'briefing']);
    const briefing = piSends()[3].prompt;
    expect(briefing).toContain('### dev\nreport on do 3\n\n### dev\nreport on last');
    expect(briefing).not.toContain('half way');
    expect(rows('SELECT status FROM cc_missions')[0].status).toBe('done');
    expect(rows("SELECT kind, body FROM cc_messages WHERE channel_id = 'cc-chan-div-research' ORDER BY ts, rowid")).toEqual([
      { kind: 'directive', body: '**research**\nr' },
      { kind: 'report', body: 'half way\n\n**Stopped**' },
    ]);
    expect(rows("SELECT kind FROM cc_messages WHERE channel_id = 'cc-chan-command'")).toEqual([{ kind: 'report' }]);
  });

  it('a mission waits for a chat run to end; Stop meanwhile stops the chat, and the mission then runs', async () => {
    native.pi_oneshot = async () => plan([five[3]]);
    let exitChat!: () => Promise<void>;
    native.pi_send = ({ runId }) => new Promise((resolve) => (exitChat = async () => {
      await onRunExit({ runId, code: null, error: null });
      resolve(null);
    }));
    native.pi_cancel = async () => null;
    cc.sendToProfile('cc-prof-general', 'cc-chan-command', 'chatting');
    await cc.startMission('M', 'b');
    const dispatch = cc.approveMission();
    await tick();
    cc.cancelRun();
    expect(state().messages.some((m) => m.kind === 'directive')).toBe(false);
    actOut(() => ({ text: 'done' }));
    await exitChat();
    await dispatch;
    expect(piSends()).toHaveLength(3);
    expect(state().messages.find((m) => m.fromProfileId === 'cc-prof-general' && m.kind === 'chat')?.body).toBe('**Stopped**');
    expect(rows('SELECT status FROM cc_missions')[0].status).toBe('done');
  });

  it('a directive for a division without a captain is skipped without a message', async () => {
    current.t!.db.prepare("DELETE FROM cc_profiles WHERE id = 'cc-prof-cap-research'").run();
    await cc.load();
    native.pi_oneshot = async () => plan([{ division: 'dev', instruction: 'd' }]);
    actOut(() => ({ text: 'ok' }));
    await cc.startMission('M', 'b');
    // A plan made before the captain left still names the division.
    cc.useCommandCenter.setState({ proposedPlan: { missionId: state().proposedPlan!.missionId, directives: [{ division: 'research', title: 'R', instruction: 'r' }, { division: 'dev', title: 'D', instruction: 'd' }] } });
    await cc.approveMission();
    expect(state().messages.filter((m) => m.kind === 'directive').map((m) => m.channelId)).toEqual(['cc-chan-div-dev']);
    expect(rows('SELECT status FROM cc_missions')[0].status).toBe('done');
  });
});

describe('the plug-in', () => {
  it('routes the bus events to the store while active and stops when deactivated', async () => {
    const { internalEvents } = await import('../../lib/internalEvents');
    const { DisposalGroup } = await import('../../lib/plugins');
    const { activateCommandCenter } = await import('./plugin');
    const subscriptions = new DisposalGroup();
    activateCommandCenter({ pluginId: '@vorne/command-center', subscriptions });
    native.pi_send = () => new Promise(() => {});
    cc.sendToProfile('cc-prof-general', 'cc-chan-command', 'hi');
    const runId = state().activeRun!.runId;
    internalEvents.dispatch('cc:event', { runId, event: { kind: 'assistant', text: 'partial' } });
    expect(state().activeRun?.text).toBe('partial');
    subscriptions.dispose();
    internalEvents.dispatch('cc:event', { runId, event: { kind: 'assistant', text: 'ignored' } });
    expect(state().activeRun?.text).toBe('partial');
  });
});
