import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const handlers = new Map<string, Set<(p: unknown) => void>>();
const emit = (event: string, payload: unknown) => handlers.get(event)?.forEach((h) => h(payload));
const router = { sends: [] as { chatId: string; prompt: string; history: unknown[]; extra: { systemAppend: string; allowedTools: string[] } }[], cancels: [] as string[] };

vi.mock('../../../lib/transport', () => ({
  invoke: async () => null,
  transportKind: () => 'http',
  listen: async (event: string, h: (p: unknown) => void) => {
    if (!handlers.has(event)) handlers.set(event, new Set());
    handlers.get(event)!.add(h);
    return () => handlers.get(event)!.delete(h);
  },
}));
vi.mock('../../../shell/connectorRouter', async (actual) => ({
  ...(await actual<typeof import('../../../shell/connectorRouter')>()),
  sendTurn: async (chatId: string, _value: string, prompt: string, history: unknown[], extra: never) => {
    router.sends.push({ chatId, prompt, history, extra });
  },
  cancelTurn: async (chatId: string) => void router.cancels.push(chatId),
}));

const { canvixBusy } = await import('../../../lib/busy');
const { ASSIST_TIMED_OUT, toolFailed, useFxAssist } = await import('./assist');
const { NO_CODEC, pickVideoFormat } = await import('./exports');
const { videoErrorText } = await import('./media');
const { NO_BODY, extractShaderBody } = await import('./ShaderEditor');
const { dragParams, sourceBox } = await import('./SourceHandles');
const { makeLayer } = await import('./scene');
const { FX_TOOLS } = await import('./tools');
const { EFFECT_BY_ID } = await import('./catalog');
const { effectThumbScene } = await import('./thumbnails');

describe('video export format', () => {
  it('takes the first format the recorder supports, mp4 before webm', () => {
    expect(pickVideoFormat(() => true)).toEqual(['video/mp4;codecs=avc1', 'mp4']);
    expect(pickVideoFormat((m) => m.startsWith('video/webm'))).toEqual(['video/webm;codecs=vp9', 'webm']);
    expect(pickVideoFormat((m) => m === 'video/webm')).toEqual(['video/webm', 'webm']);
    expect(pickVideoFormat(() => false)).toBeNull();
    expect(NO_CODEC).toContain('this webview');
  });
});

describe('effect thumbnails', () => {
  it.each([
    ['ascii', ['gradient', 'ascii'], { columns: 48 }],
    ['ripple', ['gradient', 'ripple'], { amplitude: 0.8 }],
    ['srcShape', ['gradient', 'srcShape'], { width: 0.34 }],
    ['srcText', ['srcText'], { content: 'Aa', size: 0.42 }],
    ['aurora', ['aurora'], {}],
  ])('%s renders over %j with its thumbnail params', (id, stack, params) => {
    const scene = effectThumbScene(EFFECT_BY_ID[id]);
    expect(scene).toMatchObject({ width: 432, height: 280, background: '#06070d' });
    expect(scene.layers.map((l) => l.effectId)).toEqual(stack);
    expect(scene.layers.at(-1)!.params).toMatchObject(params);
    if (stack.length === 2) expect(scene.layers[0].params).toMatchObject({ colorA: '#131a3a', colorB: '#00b3cc', warp: 0.5 });
  });
});

describe('video error texts', () => {
  it.each([
    [4, undefined, "this webview can't decode this file. It's likely HEVC/H.265 or ProRes — re-export as H.264 (.mp4 or .mov)."],
    [3, undefined, 'the video is corrupt or uses an unsupported codec (try H.264 .mp4).'],
    [2, undefined, 'a network/read error occurred loading the file.'],
    [1, 'aborted by user', 'aborted by user'],
    [undefined, '', 'unknown video error.'],
  ])('code %s', (code, message, text) => expect(videoErrorText(code, message)).toBe(text));
});

describe('generated shader bodies', () => {
  const body = 'vec4 fxMain(vec2 uv) { return vec4(uv, 0.0, 1.0); }';
  it.each([
    ['a glsl fence', `Here:\n\`\`\`glsl\n${body}\n\`\`\`\nEnjoy.`],
    ['the last of several fences', `\`\`\`glsl\nvec4 old() {}\n\`\`\`\nBetter:\n\`\`\`cpp\n${body}\n\`\`\``],
    ['an untagged fence', `\`\`\`\n${body}\n\`\`\``],
    ['no fence at all', body],
  ])('takes the body from %s', (_, reply) => expect(extractShaderBody(reply)).toBe(body));
  it('refuses a reply without fxMain', () => {
    expect(() => extractShaderBody('```glsl\nvoid main() {}\n```')).toThrow(NO_BODY);
  });
});

describe('moving a source layer on the stage', () => {
  const W = 1280;
  const H = 720;
  it('a drag moves the centre with y up, clamped to the range', () => {
    const shape = makeLayer('srcShape', [], { params: { x: 0.5, y: 0.5 } });
    const box = sourceBox(shape, W, H, null)!;
    expect(dragParams('move', shape, box, [0.5, 0.5], [0.6, 0.4], W, H, null)).toEqual({ x: expect.closeTo(0.6), y: expect.closeTo(0.6) });
    expect(dragParams('move', shape, box, [0.5, 0.5], [1.4, -0.2], W, H, null)).toEqual({ x: 1, y: 1 });
  });
  it('the rotation handle gives the pointer angle plus 90°, from −180 to 180', () => {
    const shape = makeLayer('srcShape', [], {});
    const box = sourceBox(shape, W, H, null)!;
    const angle = (at: [number, number]) => dragParams('rotate', shape, box, [0.5, 0.2], at, W, H, null).rotation;
    expect(angle([0.5, 0.2])).toBe(0); // straight above the centre
    expect(angle([0.9, 0.5])).toBe(90);
    expect(Math.abs(angle([0.5, 0.9]))).toBe(180);
    expect(angle([0.1, 0.5])).toBe(-90);
  });
  it('a corner sizes a shape in its own rotated frame, a text by its lines and an image by the mean scale', () => {
    const turned = makeLayer('srcShape', [], { params: { rotation: 90 } });
    const box = sourceBox(turned, W, H, null)!;
    // Turned a quarter, the pointer's horizontal offset is the shape's height.
    const p = dragParams('corner', turned, box, [0, 0], [0.5 + 100 / W, 0.5 + 50 / H], W, H, null);
    expect(p.width).toBeCloseTo(100 / W);
    expect(p.height).toBeCloseTo(200 / H);
    const text = makeLayer('srcText', [], { params: { content: 'one\ntwo' } });
    expect(dragParams('corner', text, sourceBox(text, W, H, null)!, [0, 0], [0.5, 0.5 + 0.24], W, H, null).size).toBeCloseTo(0.2);
    const image = makeLayer('srcImage', [], { params: { file: '/a.png' } });
    const media: [number, number] = [1000, 500];
    expect(sourceBox(image, W, H, media)).toMatchObject({ w: 1, h: 640 / 720 });
    // Fitted width 1280 at scale 1: a half-width offset of 320 px is scale 0.5 on both axes.
    expect(dragParams('corner', image, sourceBox(image, W, H, media)!, [0, 0], [0.5 + 320 / W, 0.5 + 160 / H], W, H, media).scale).toBeCloseTo(0.5);
    expect(dragParams('corner', image, sourceBox(image, W, H, media)!, [0, 0], [0.5, 0.5], W, H, media).scale).toBe(0.05);
  });
});

describe('FX Assist', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    router.sends = [];
    router.cancels = [];
    useFxAssist.setState({ items: [], history: [], streaming: '', busy: false });
  });
  afterEach(() => vi.useRealTimers());

  const settle = async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  };

  it('runs one agent turn with its chat id, system text and FX tools, streams and ends with the reply', async () => {
    const sent = useFxAssist.getState().send('  neon rain  ');
    await settle();
    await sent;
    expect(useFxAssist.getState().busy).toBe(true);
    expect(canvixBusy.reason()).toBe('Stop FX Assist before disabling the plugin.');
    const turn = router.sends[0];
    expect(turn.chatId).toMatch(/^fxassist-[0-9A-HJKMNP-TV-Z]{26}$/);
    expect(turn.prompt).toBe('neon rain');
    expect(turn.history).toEqual([{ role: 'user', content: 'neon rain' }]);
    expect(turn.extra.allowedTools).toEqual(FX_TOOLS.map((t) => 'mcp__vorne__vorne_' + t));
    expect(turn.extra.systemAppend).toContain('- gradient (generator) — Flowing two-color gradient with optional noise warp. Params: ');
    expect(turn.extra.systemAppend).not.toContain('- custom (');

    const chatId = turn.chatId;
    emit('claude:event', { chatId, event: { type: 'assistant', message: { id: 'm1', content: [
      { type: 'text', text: 'Building' },
      { type: 'tool_use', id: 't1', name: 'mcp__vorne__vorne_fx_add_layer', input: { effectId: 'nebula' } },
      { type: 'tool_use', id: 't2', name: 'mcp__vorne__vorne_fx_set_binding', input: { param: 'scale', source: 'mouseX' } },
    ] } } });
    emit('claude:event', { chatId, event: { type: 'user', message: { content: [
      { type: 'tool_result', tool_use_id: 't1', content: [{ type: 'text', text: '{"ok":true,"layerId":"L"}' }] },
      { type: 'tool_result', tool_use_id: 't2', content: '{"ok":false,"error":"unknown layerId"}' },
    ] } } });
    expect(useFxAssist.getState().streaming).toBe('Building');
    expect(useFxAssist.getState().items.filter((i) => i.kind === 'tool')).toMatchObject([
      { label: 'Add Nebula', ok: true },
      { label: 'Bind scale ← mouseX', ok: false },
    ]);
    emit('claude:exit', { chatId, code: 0, error: null });
    const s = useFxAssist.getState();
    expect(s.busy).toBe(false);
    expect(canvixBusy.isBusy('fx-assist')).toBe(false);
    expect(s.items.at(-1)).toMatchObject({ kind: 'assistant', text: 'Building' });
    expect(s.history).toEqual([{ role: 'user', content: 'neon rain' }, { role: 'assistant', content: 'Building' }]);
  });

  it('ignores blank text and sends while busy; times out after 180 s keeping what was done', async () => {
    await useFxAssist.getState().send('   ');
    expect(router.sends).toHaveLength(0);
    await useFxAssist.getState().send('one');
    await useFxAssist.getState().send('two');
    expect(router.sends).toHaveLength(1);
    vi.advanceTimersByTime(180_000);
    const s = useFxAssist.getState();
    expect(s.busy).toBe(false);
    expect(s.items.at(-1)).toMatchObject({ kind: 'assistant', text: '⚠ ' + ASSIST_TIMED_OUT });
    expect(router.cancels).toEqual([router.sends[0].chatId]);
  });

  it('a connector error becomes a warning entry', async () => {
    await useFxAssist.getState().send('x');
    emit('claude:exit', { chatId: router.sends[0].chatId, code: null, error: 'not available yet: cli_send' });
    expect(useFxAssist.getState().items.at(-1)).toMatchObject({ text: '⚠ not available yet: cli_send' });
  });

  it('a tool answer {ok: false} or an error flag marks the chip failed', () => {
    expect(toolFailed({ content: '{"ok":true}' })).toBe(false);
    expect(toolFailed({ content: [{ type: 'text', text: '{"ok":false,"error":"e"}' }] })).toBe(true);
    expect(toolFailed({ is_error: true, content: 'UI bridge unavailable' })).toBe(true);
    expect(toolFailed({ content: 'plain text' })).toBe(false);
  });
});
