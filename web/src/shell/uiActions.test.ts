import { describe, it, expect, afterEach } from 'vitest';
import { runUiAction, uiActions, installUiActions, EXPIRED, LATE_RUN, type RunnerDeps } from './uiActions';
import { createPageHandlers, defaultDeps } from '../lib/pageListeners';
import { setTransport, type Transport } from '../lib/transport';

const NOW = 1_700_000_000_000;

function deps(over: Partial<RunnerDeps> & { clock?: { t: number } } = {}) {
  const opened: string[] = [];
  const claims: string[] = [];
  const wrote: string[] = [];
  const warned: unknown[][] = [];
  const clock = over.clock ?? { t: NOW };
  const d: RunnerDeps = {
    now: () => clock.t,
    isRunLive: (id) => id === 'run-live',
    canvixEnabled: () => true,
    appRegistered: (app) => app !== 'tavrin',
    openApp: (app) => void opened.push(app),
    claim: async (id) => (claims.push(id), true),
    toolWrote: (tool) => void wrote.push(tool),
    warn: (...a) => void warned.push(a),
    ...over,
  };
  return { d, opened, warned, claims, wrote };
}

const action = (kind: string, payload: unknown = {}, extra: Record<string, unknown> = {}) => ({
  runId: null, expiresAt: NOW + 5000, kind, payload, requestId: 'req-1', ...extra,
});

const outcome = (p: Promise<unknown>) =>
  p.then((value) => ({ ok: true, value }), (e: Error) => ({ ok: false, error: e.message }));

const offs: (() => void)[] = [];
afterEach(() => {
  for (const off of offs.splice(0)) off();
  setTransport(null);
});

describe('freshness of a UI action', () => {
  it.each([
    ['at its expiry', { expiresAt: NOW }, EXPIRED],
    ['after its expiry', { expiresAt: NOW - 1 }, EXPIRED],
    ['with a text expiry', { expiresAt: String(NOW + 5000) }, EXPIRED],
    ['with an infinite expiry', { expiresAt: Infinity }, EXPIRED],
    ['from a turn that ended', { runId: 'run-gone' }, LATE_RUN],
    ['with a run id that is not text', { runId: 7 }, LATE_RUN],
    ['late and from an ended turn', { runId: 'run-gone', expiresAt: 0 }, LATE_RUN],
  ])('refuses an action %s', async (_name, extra, text) => {
    const { d, opened } = deps();
    expect(await outcome(runUiAction(action('open_app', { app: 'archives' }, extra), d))).toEqual({ ok: false, error: text });
    expect(opened).toEqual([]);
  });

  it.each([
    ['a null run id', { runId: null }],
    ['no run id', { runId: undefined }],
    ['a live run id', { runId: 'run-live' }],
    ['no expiry', { expiresAt: undefined }],
  ])('accepts a fresh action with %s', async (_name, extra) => {
    const { d, opened } = deps();
    expect(await outcome(runUiAction(action('open_app', { app: 'archives' }, extra), d))).toEqual({ ok: true, value: null });
    expect(opened).toEqual(['archives']);
  });

  it('acts only on a claimed request, and a claimed one finishes past its deadline', async () => {
    const clock = { t: NOW };
    const steps: string[] = [];
    offs.push(uiActions.register('@vorne/test', 'test_slow', async (payload, check) => {
      steps.push(`start ${JSON.stringify(payload)}`);
      clock.t = NOW + 60_000; // the window took its time to open
      check();
      steps.push('drew');
      return 'done';
    }));
    // The caller already heard "timed out": nothing is done.
    const late = deps({ clock, claim: async () => false });
    expect(await outcome(runUiAction(action('test_slow', { a: 1 }), late.d))).toEqual({ ok: false, error: EXPIRED });
    expect(await outcome(runUiAction(action('open_app', { app: 'archives' }), late.d))).toEqual({ ok: false, error: EXPIRED });
    expect(late.opened).toEqual([]);
    expect(steps).toEqual([]);
    // The caller waits: the late result is the answer.
    const { d, claims } = deps({ clock });
    expect(await outcome(runUiAction(action('test_slow', { a: 1 }, { requestId: 'req-9' }), d))).toEqual({ ok: true, value: 'done' });
    expect(claims).toEqual(['req-9']);
    expect(steps).toEqual(['start {"a":1}', 'drew']);
  });

  it('stops a claimed handler at the first check after its turn ended during a wait', async () => {
    let live = true;
    const { d } = deps({ isRunLive: () => live });
    const steps: string[] = [];
    offs.push(uiActions.register('@vorne/test', 'test_turn', async (_payload, check) => {
      steps.push('start');
      live = false;
      check();
      steps.push('drew');
    }));
    expect(await outcome(runUiAction(action('test_turn', {}, { runId: 'run-x' }), d))).toEqual({ ok: false, error: LATE_RUN });
    expect(steps).toEqual(['start']);
  });
});

describe('the UI action registry and the desktop kinds', () => {
  it('hands a registered kind its payload and answers with the handler value, or null for nothing', async () => {
    const { d } = deps();
    offs.push(uiActions.register('@vorne/test', 'test_value', (p) => ({ echoed: p })));
    offs.push(uiActions.register('@vorne/test', 'test_nothing', () => undefined));
    expect(await runUiAction(action('test_value', { x: 1 }), d)).toEqual({ echoed: { x: 1 } });
    expect(await runUiAction(action('test_nothing'), d)).toBeNull();
  });

  it('refuses a kind registered twice, naming its owner, and forgets the entries of a removed owner', () => {
    offs.push(uiActions.register('@vorne/archives', 'test_dup', () => null));
    expect(() => uiActions.register('@vorne/editor', 'test_dup', () => null)).toThrow(
      'internal action already registered: test_dup (owned by @vorne/archives)',
    );
    uiActions.removeOwner('@vorne/archives');
    expect(uiActions.has('test_dup')).toBe(false);
  });

  it.each([
    ['open_app', { app: 'settings' }, 'open_app: invalid app'],
    ['open_app', null, 'open_app: invalid app'],
    ['open_app', { app: 'tavrin' }, 'tavrin plugin is disabled'],
    ['open_note', { id: 'n1' }, 'Archives plugin is disabled'],
    ['open_file', { path: '/a' }, 'Vorne editor plugin is disabled'],
    ['staged_edit', { path: '/a', updated: '' }, 'Vorne editor plugin is disabled'],
    ['canvix_add_rect', { x: 0, y: 0, w: 1, h: 1 }, 'Canvix plugin is disabled'],
  ])('answers %s %j without an owner with its refusal', async (kind, payload, text) => {
    const { d, opened } = deps();
    expect(await outcome(runUiAction(action(kind, payload), d))).toEqual({ ok: false, error: text });
    expect(opened).toEqual([]);
  });

  it('refuses every canvas, effect and model kind while Canvix is disabled, registered or not', async () => {
    const { d } = deps({ canvixEnabled: () => false });
    offs.push(uiActions.register('@vorne/canvix', 'fx_get_scene', () => ({ scene: 1 })));
    for (const kind of ['fx_get_scene', 'model_validate', 'canvix_get_canvas']) {
      expect(await outcome(runUiAction(action(kind), d))).toEqual({ ok: false, error: 'Canvix plugin is disabled' });
    }
  });

  it('tells the apps which tool wrote the database', async () => {
    const { d, wrote } = deps();
    expect(await outcome(runUiAction(action('tool_wrote', { tool: 'vorne_create_note' }), d))).toEqual({ ok: true, value: null });
    expect(await outcome(runUiAction(action('tool_wrote', { tool: 5 }), d))).toEqual({ ok: false, error: 'tool_wrote: tool must be a string' });
    expect(wrote).toEqual(['vorne_create_note']);
  });

  it('does nothing for an unknown kind and answers ok with null', async () => {
    const { d, opened, warned } = deps();
    expect(await outcome(runUiAction(action('make_coffee', { strong: true }), d))).toEqual({ ok: true, value: null });
    expect(opened).toEqual([]);
    expect(warned).toEqual([['ui:action unknown kind:', 'make_coffee']]);
  });
});

describe('ui:action through the page listeners', () => {
  it('answers each event once through ui_bridge_respond with the echoed request id', async () => {
    const calls: [string, unknown][] = [];
    const fake: Transport = {
      kind: 'http',
      // Claims succeed except for req-45, whose caller has given up.
      invoke: async <T,>(cmd: string, args?: object) =>
        cmd === 'ui_bridge_claim' ? ((args as { requestId: string }).requestId !== 'req-45') as T : (calls.push([cmd, args]), null as T),
      listen: async () => () => {},
    };
    setTransport(fake);
    const h = createPageHandlers(defaultDeps);
    h['ui:action'](action('open_app', { app: 'settings' }, { requestId: 'req-41' }));
    await new Promise((r) => setTimeout(r, 0));
    expect(calls).toEqual([['ui_bridge_respond', { requestId: 'req-41', ok: false, data: null, error: 'UI actions are not available' }]]);

    calls.length = 0;
    offs.push(installUiActions());
    offs.push(uiActions.register('@vorne/test', 'test_twice', () => ({ n: 2 })));
    h['ui:action']({ ...action('test_twice', {}, { requestId: 'req-42' }), expiresAt: Date.now() + 5000 });
    h['ui:action']({ ...action('open_app', { app: 'settings' }, { requestId: 'req-43' }), expiresAt: Date.now() + 5000 });
    h['ui:action']({ ...action('open_app', { app: 'archives' }, { requestId: 'req-44' }), expiresAt: 1 });
    h['ui:action']({ ...action('test_twice', {}, { requestId: 'req-45' }), expiresAt: Date.now() + 5000 });
    await new Promise((r) => setTimeout(r, 0));
    // Actions interleave; each is answered once, whatever the order.
    const byId = (c: [string, unknown]) => (c[1] as { requestId: string }).requestId;
    expect(calls.sort((a, b) => byId(a).localeCompare(byId(b)))).toEqual([
      ['ui_bridge_respond', { requestId: 'req-42', ok: true, data: { n: 2 }, error: null }],
      ['ui_bridge_respond', { requestId: 'req-43', ok: false, data: null, error: 'open_app: invalid app' }],
      ['ui_bridge_respond', { requestId: 'req-44', ok: false, data: null, error: EXPIRED }],
      ['ui_bridge_respond', { requestId: 'req-45', ok: false, data: null, error: EXPIRED }],
    ]);
  });
});
