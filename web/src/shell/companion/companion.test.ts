import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { openTestDb } from '../../lib/db/testDb';

const current: { t: ReturnType<typeof openTestDb> | null } = { t: null };
const native: string[][] = [];
vi.mock('../../lib/transport', () => ({
  invoke: async (cmd: string, args: Record<string, unknown>) => {
    if (cmd === 'character_store_file') return { filePath: '/store/abc.glb', originalName: String(args.sourcePath).split('/').pop() };
    if (cmd === 'character_clear_file') {
      native.push([cmd, String(args.filePath)]);
      return null;
    }
    return current.t!.invoke(cmd, args);
  },
  listen: async () => () => {},
  transportKind: () => 'http',
}));

const C = await import('./companion');
const { acceptLine, canCheckIn, checkInPrompt, knownLines, localLine, timeOfDay } = await import('./checkIns');
const chars = await import('./characters');
const { useCharacters } = await import('../../lib/state/stores');
const { useLumis } = await import('../lumis/lumis');
const { startCheckIns, FIRST_DUE_MS, LOOK_MS } = await import('./checkIns');
const { noMicrophone, onWakeTranscript, useVoice } = await import('./voice');
const { useWindows } = await import('../windows');
const { useToasts } = await import('../toasts');
const { appRegistry } = await import('../appRegistry');
appRegistry.register('@vorne/archives', {
  id: 'archives', name: 'Folderra', order: 10, component: () => null,
  window: { title: 'FOLDERRA', subtitle: '', defaultSize: { w: 600, h: 400 } },
  dock: { glyph: 'F', background: '#000', foreground: '#fff' }, spotlight: { description: '' }, accent: '#fff', menuNames: [],
});

beforeEach(() => {
  current.t = openTestDb();
  native.length = 0;
  useCharacters.setState({ selectedId: 'lumis', custom: [] });
  useLumis.setState({ companionVisible: true, open: false, running: false });
  C.useCompanionPrompt.setState({ prompt: null });
  C.drag.dragging = false;
  useWindows.setState({ windows: [] });
  useVoice.setState({ status: 'idle', error: null, listenMode: false });
});

describe('the card', () => {
  const page = { w: 1400, h: 900 };
  const centre = { x: 700, y: 450 };
  it.each([
    ['a fast fling toward the middle dismisses', { vx: 1.4, vy: 0 }, 10, centre, true],
    ['a diagonal fling adds up', { vx: 1, vy: 1 }, 10, centre, true],
    ['a slow release keeps it', { vx: 1.2, vy: 0 }, 10, centre, false],
    ['a last move 100 ms old keeps it', { vx: 3, vy: 3 }, 100, centre, false],
    ['a drop with its centre off the page dismisses', { vx: 0, vy: 0 }, 500, { x: 1450, y: 450 }, true],
  ])('%s', (_n, v, ago, c, dismissed) => expect(C.releaseDismisses(v, ago, c, page)).toBe(dismissed));

  it('sits in its corner and is clamped into view', () => {
    expect(C.defaultPlace(1400, 900)).toEqual({ left: 1076, top: 344 });
    expect(C.defaultPlace(200, 300)).toEqual({ left: 8, top: 36 });
    expect(C.clampPlace({ left: 5000, top: -50 }, 1400, 900)).toEqual({ left: 1092, top: 36 });
  });

  it('shows the mode of what Lumis and voice are doing', () => {
    const m = (o: Partial<Parameters<typeof C.modeOf>[0]>) => C.modeOf({ voiceStatus: 'idle', running: false, toolRunning: false, responding: false, ...o });
    expect([m({}), m({ voiceStatus: 'listening', running: true }), m({ running: true, toolRunning: true }), m({ running: true, responding: true }), m({ running: true })])
      .toEqual(['idle', 'listening', 'working', 'speaking', 'thinking']);
    expect(C.targetEnergy('listening', 0.5)).toBeCloseTo(0.95);
    expect(C.easeEnergy(0, 2, 1)).toBe(1);
  });
});

describe('clips', () => {
  it.each([
    [['Power_Spin', 'idle_breathe', 'run'], 'idle_breathe', 'Power_Spin'],
    [['Swim_Float', 'walk', 'Jump'], 'Swim_Float', 'Jump'],
    [['Walk_A', 'Run_B'], 'Walk_A', 'Run_B'],
    [['Dance'], 'Dance', 'Dance'],
  ])('%j: idle %s, selection %s', (names, idle, selection) => {
    expect(C.idleClip(names)).toBe(idle);
    expect(C.selectionClip(names)).toBe(selection);
  });

  it('random clips move, and never repeat the last one', () => {
    expect(C.randomClips(['idle', 'walk', 'Power_Spin', 'jump_x', 'wave'])).toEqual(['walk', 'Power_Spin', 'jump_x']);
    expect(C.nextGesture(['a', 'b'], 'a', () => 0.99)).toBe('b');
    expect(C.nextGesture(['a'], 'a')).toBeNull();
    expect(['Hips', 'pelvis', 'Root', 'Spine'].map(C.isRootBone)).toEqual([true, true, true, false]);
  });

  it('the drag swing settles on its target', () => {
    let s = { x: 0, v: 0 };
    for (let i = 0; i < 300; i++) s = C.springStep(s, 0.5, 1 / 60);
    expect(s.x).toBeCloseTo(0.5, 2);
    expect(C.swingTargets(true, 10, -10)).toEqual({ roll: -0.7, pitch: -0.5 });
    expect(C.swingTargets(false, 10, 10)).toEqual({ roll: 0, pitch: 0 });
  });
});

describe('check-ins', () => {
  const facts = {
    hour: 23, editorEnabled: true, archivesEnabled: true, project: 'vorne', focusedApp: 'vorne', openFile: '/p/src/a.ts',
    openFiles: ['/p/src/a.ts', '/p/b.ts'], recentNotes: ['Plan', 'Ideas', 'Log', 'Old'], lastAsked: 'x'.repeat(130),
  };
  it('says what is known, one line each', () => {
    expect(knownLines(facts)).toEqual([
      'Time of day: night', 'Active project: vorne', 'Focused app: vorne', 'Open file: a.ts', 'Open files: a.ts, b.ts',
      'Recent notes: Plan; Ideas; Log', `Last thing they asked you: "${'x'.repeat(120)}"`,
    ]);
    expect([4, 11, 16, 21, 22].map(timeOfDay)).toEqual(['late night', 'morning', 'afternoon', 'evening', 'night']);
    const bare = { ...facts, editorEnabled: false, archivesEnabled: false, focusedApp: null, openFile: null, openFiles: [], lastAsked: null };
    expect(knownLines(bare)).toEqual(['Time of day: night']);
    expect(checkInPrompt(bare, () => 0.2)).not.toContain('recent notes');
  });

  it.each([
    ['"What are you shipping today?"\nmore', 'What are you shipping today?'],
    ['\n\n`Need a hand?`', 'Need a hand?'],
    ['Hi!', null],
    ['x'.repeat(161), null],
    ['', null],
  ])('accepts %j as %j', (answer, line) => expect(acceptLine(answer)).toBe(line));

  it('local lines offer notes only with Folderra', () => {
    const all = (on: boolean) => new Set(Array.from({ length: 40 }, (_, i) => localLine(on, () => i / 40)));
    expect(all(true).has('Want me to pull up your recent notes?')).toBe(true);
    expect(all(false).has('Want me to pull up your recent notes?')).toBe(false);
  });

  it('never asks while the panel is open, a turn runs, the card is dragged or a bubble shows', () => {
    expect(canCheckIn()).toBe(true);
    for (const block of [
      () => useLumis.setState({ open: true }),
      () => useLumis.setState({ running: true }),
      () => useLumis.setState({ companionVisible: false }),
      () => (C.drag.dragging = true),
      () => C.useCompanionPrompt.setState({ prompt: 'hi' }),
    ]) {
      useLumis.setState({ companionVisible: true, open: false, running: false });
      C.drag.dragging = false;
      C.useCompanionPrompt.setState({ prompt: null });
      block();
      expect(canCheckIn()).toBe(false);
    }
  });

  it('asks under a maximized window too: the card stands in front of the windows', () => {
    useWindows.setState({ windows: [{ id: 'w', app: 'archives', x: 12, y: 44, w: 1376, h: 776, z: 11, minimized: false, maximized: true, fullscreen: false }] });
    expect(canCheckIn()).toBe(true);
  });
});

describe('push to talk without a microphone', () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ['WebKit\'s answer without an input device', () => Promise.reject(Object.assign(new Error('Invalid constraint'), { name: 'OverconstrainedError' }))],
    ['no device found', () => Promise.reject(new DOMException('Requested device not found', 'NotFoundError'))],
    ['a web view without media capture', null],
  ])('%s: a toast says so and the button rests', async (_name, getUserMedia) => {
    vi.stubGlobal('navigator', getUserMedia ? { mediaDevices: { getUserMedia } } : {});
    useToasts.setState({ visible: [], queued: [], history: [] });
    useVoice.setState({ status: 'idle', error: null, listenMode: false });
    await useVoice.getState().toggle();
    expect(useVoice.getState()).toMatchObject({ status: 'idle', error: null });
    expect(useToasts.getState().visible).toMatchObject([{ kind: 'warning', title: 'No microphone found' }]);
  });

  it.each([
    [new DOMException('denied', 'NotAllowedError'), false],
    [new Error('Invalid constraint'), true],
    [new Error('decoder broke'), false],
  ])('%s means no microphone: %s', (e, none) => expect(noMicrophone(e)).toBe(none));

  it('a refusal stays an error the button shows', async () => {
    vi.stubGlobal('navigator', { mediaDevices: { getUserMedia: () => Promise.reject(new DOMException('denied', 'NotAllowedError')) } });
    useVoice.setState({ status: 'idle', error: null, listenMode: false });
    await useVoice.getState().toggle();
    expect(useVoice.getState().status).toBe('error');
    expect(useVoice.getState().error).toMatch(/^Microphone access denied/);
  });
});

describe('characters', () => {
  it.each([
    ['my_cool--robot.glb', 'my cool robot'],
    ['Knight.GLTF', 'Knight'],
    ['__.glb', 'My Character'],
  ])('%s is named %s', (file, name) => expect(chars.nameFromFile(file)).toBe(name));

  it('an upload is selected; removing the selected one selects lumis and deletes its file', async () => {
    const c = await chars.addCustomFromPath('/home/me/Space_Cat.glb');
    expect(c).toMatchObject({ name: 'Space Cat', filePath: '/store/abc.glb', custom: true });
    expect(c.id).toMatch(/^custom-[0-9a-f-]{36}$/);
    expect(useCharacters.getState().selectedId).toBe(c.id);
    expect(chars.urlFor(c)).toBe(`/asset/${encodeURIComponent('/store/abc.glb')}`);
    chars.setSelected('nobody');
    expect(useCharacters.getState().selectedId).toBe(c.id);
    await chars.removeCustom(c.id);
    expect(useCharacters.getState()).toMatchObject({ selectedId: 'lumis', custom: [] });
    expect(native).toEqual([['character_clear_file', '/store/abc.glb']]);
    await vi.waitFor(() =>
      expect(JSON.parse(String((current.t!.db.prepare("SELECT value FROM app_state WHERE key = 'characters'").all()[0] as { value: string }).value)))
        .toEqual({ selectedId: 'lumis', custom: [] }),
    );
  });
});

describe('wake and check-in timing', () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    ['Hey Lumis, open archives', true, ['open archives']],
    ['lumis', true, []],
    ['hello lumis', false, []],
  ])('%j opens the panel: %s, sends %j', (text, opens, sent) => {
    const send = vi.spyOn(useLumis.getState(), 'send').mockResolvedValue();
    const pulse = useVoice.getState().wakePulse;
    expect(onWakeTranscript(text)).toBe(opens);
    expect(useLumis.getState().open).toBe(opens);
    expect(useVoice.getState().wakePulse).toBe(pulse + (opens ? 1 : 0));
    expect(send.mock.calls.map((c) => c[0])).toEqual(sent);
    send.mockRestore();
  });

  it('the first check-in is due 90 s after start, and waits while the panel is open', async () => {
    vi.useFakeTimers();
    const stop = startCheckIns();
    await vi.advanceTimersByTimeAsync(FIRST_DUE_MS - LOOK_MS);
    expect(C.useCompanionPrompt.getState().prompt).toBeNull();
    useLumis.setState({ open: true });
    await vi.advanceTimersByTimeAsync(LOOK_MS);
    expect(C.useCompanionPrompt.getState().prompt).toBeNull();
    // Put off by 30 s: closing the panel at once does not bring the question back sooner.
    useLumis.setState({ open: false });
    await vi.advanceTimersByTimeAsync(LOOK_MS);
    expect(C.useCompanionPrompt.getState().prompt).toBeNull();
    const nonce = C.useCompanionPrompt.getState().gestureNonce;
    await vi.advanceTimersByTimeAsync(LOOK_MS);
    await vi.waitFor(() => expect(C.useCompanionPrompt.getState().prompt).not.toBeNull());
    // Without consent for background work the line is a local one.
    expect(C.useCompanionPrompt.getState().gestureNonce).toBe(nonce + 1);
    stop();
  });
});
