import { afterEach, describe, expect, it, vi } from 'vitest';
import { barLevel, bubbleText, idleBar, idlePulse, downmix, matchWake, pickVoice, resample, Segmenter, speakableText, tooShort } from './speech';
import { CRASHED, INFERENCE_TIMEOUT_MS, SpeechClient, TIMED_OUT, UNREADABLE, type WorkerLike } from './speechClient';

describe('speakable text', () => {
  it.each([
    ['```x```', ''],
    ['`a`', 'a'],
    ['**b**', 'b'],
    ['# T', 'T'],
    ['[l](u)', 'l'],
    ['## Plan\n- one\n- _two_\n\n```ts\nconst x = 1;\n```\nDone ~~now~~.', 'Plan one two Done now.'],
  ])('%j is spoken as %j', (text, spoken) => expect(speakableText(text)).toBe(spoken));
});

describe('wake phrases', () => {
  it.each([
    ['Hey Lumis, open archives', 'open archives'],
    ['  ...hey lumis! what time is it?', 'what time is it?'],
    ['lumis', ''],
    ['OK Lumis - new note', 'new note'],
    ['Loomis: stop', 'stop'],
  ])('%j wakes with %j', (transcript, command) => expect(matchWake(transcript)?.command).toBe(command));

  it.each(['hello lumis', 'open archives', ''])('%j does not wake', (t) => expect(matchWake(t)).toBeNull());
});

describe('audio', () => {
  it('averages channels and resamples linearly', () => {
    expect([...downmix([new Float32Array([1, 0]), new Float32Array([0, 0])])]).toEqual([0.5, 0]);
    expect([...resample(new Float32Array([0, 1, 2, 3]), 32_000)]).toEqual([0, 2]);
    expect([...resample(new Float32Array([0, 1]), 8000)]).toEqual([0, 0.5, 1, 1]);
    expect(resample(new Float32Array(48_000), 48_000).length).toBe(16_000);
  });

  const chunk = (level: number) => new Float32Array(4096).fill(level);
  const LOUD = 0.1;
  const QUIET = 0.001;

  it('segments utterances at 48 kHz: pre-roll, quiet end and length cap', () => {
    const seg = new Segmenter(48_000);
    expect(seg.endChunks).toBe(Math.ceil(650 / ((4096 / 48_000) * 1000)));
    expect(seg.maxChunks).toBe(Math.ceil(12_000 / ((4096 / 48_000) * 1000)));
    const fed = [chunk(QUIET), chunk(0.002), chunk(LOUD), chunk(LOUD)];
    for (const c of fed) expect(seg.push(c)).toBeNull();
    // The utterance opened with the two chunks before the second loud one.
    let out: Float32Array | null = null;
    let n = 0;
    while (!out) {
      out = seg.push(chunk(QUIET));
      n++;
    }
    expect(n).toBe(seg.endChunks);
    expect(out.length).toBe((3 + seg.endChunks) * 4096);
    expect([out[0], out[4096], out[8192]]).toEqual([Math.fround(0.002), Math.fround(LOUD), Math.fround(LOUD)]);

    // One loud chunk alone starts nothing; a loud run is cut at the cap.
    expect(seg.push(chunk(LOUD))).toBeNull();
    expect(seg.push(chunk(QUIET))).toBeNull();
    seg.push(chunk(LOUD));
    seg.push(chunk(LOUD));
    let capped: Float32Array | null = null;
    for (let i = 0; i < 500 && !capped; i++) capped = seg.push(chunk(LOUD));
    expect(capped!.length).toBe(seg.maxChunks * 4096);
  });

  it('drops utterances under 350 ms', () => {
    expect(tooShort(16_000 * 0.349, 16_000)).toBe(true);
    expect(tooShort(16_000 * 0.35, 16_000)).toBe(false);
  });
});

describe('view helpers', () => {
  it('picks an enhanced English voice, else a named one, else the first English, else any', () => {
    const v = (name: string, lang = 'en-US') => ({ name, lang });
    expect(pickVoice([v('Anna', 'de-DE'), v('Fred'), v('Ava (Enhanced)')])?.name).toBe('Ava (Enhanced)');
    expect(pickVoice([v('Fred'), v('samantha')])?.name).toBe('samantha');
    expect(pickVoice([v('Anna', 'de-DE'), v('Fred', 'en-GB')])?.name).toBe('Fred');
    expect(pickVoice([v('Anna', 'de-DE')])?.name).toBe('Anna');
    expect(pickVoice([])).toBeNull();
  });

  it('cuts long replies for the bubble', () => {
    expect(bubbleText('x'.repeat(180))).toBe('x'.repeat(180));
    expect(bubbleText('x'.repeat(181))).toBe(`${'x'.repeat(179)}…`);
  });

  it('bars follow the level with a fixed offset each', () => {
    expect([0, 1, 2].map((i) => barLevel(0.5, i))).toEqual([0.5, 0.5 + 4 / 30, 0.5 + 8 / 30]);
    expect(barLevel(0.99, 1)).toBe(1);
  });

  it('steps the idle pulse of each bar through its own delay and duration', () => {
    expect([0, 1, 11].map(idleBar)).toEqual([
      { height: 25, duration: 900, delay: 0 }, { height: 54, duration: 953, delay: 97 }, { height: 64, duration: 983, delay: 167 },
    ]);
    const at = (ms: number) => idlePulse(ms, 1000, 200);
    expect(at(100)).toEqual({ scale: 1, opacity: 1 }); // not started: the bar as drawn
    expect(at(200).scale).toBeCloseTo(0.92, 6);
    expect(at(200).opacity).toBeCloseTo(0.85, 6);
    expect(at(700).scale).toBeCloseTo(1.04, 6);
    expect(at(700).opacity).toBeCloseTo(1, 6);
    expect(at(1200).scale).toBeCloseTo(0.92, 6);
    // Eased in and out: a quarter of the way the half is half done, and slow at both ends.
    expect(at(450).scale).toBeCloseTo(0.98, 3);
    expect(at(250).scale - 0.92).toBeLessThan(0.12 * 0.1);
    expect(at(950).scale).toBeCloseTo(at(450).scale, 6);
  });
});

describe('speech worker client', () => {
  afterEach(() => vi.useRealTimers());
  class FakeWorker implements WorkerLike {
    static all: FakeWorker[] = [];
    posted: Record<string, unknown>[] = [];
    terminated = false;
    onmessage: ((e: { data: unknown }) => void) | null = null;
    onerror: ((e: unknown) => void) | null = null;
    constructor() {
      FakeWorker.all.push(this);
    }
    postMessage(m: Record<string, unknown>) {
      this.posted.push(m);
    }
    terminate() {
      this.terminated = true;
    }
    answer(data: unknown) {
      this.onmessage?.({ data });
    }
  }

  it('answers by request id, and any failure fails every pending request and starts afresh', async () => {
    vi.useFakeTimers();
    FakeWorker.all = [];
    const c = new SpeechClient(() => new FakeWorker());
    const a = c.transcribe(new Float32Array(2000));
    const b = c.warm();
    const w = FakeWorker.all[0];
    expect(w.posted.map((m) => [m.id, m.type])).toEqual([[1, 'transcribe'], [2, 'warm']]);
    w.answer({ id: 2, ok: true, value: '' });
    w.answer({ id: 1, ok: true, value: 'hello there' });
    await expect(a).resolves.toBe('hello there');
    await expect(b).resolves.toBe('');
    expect(c.ready).toBe(true);

    for (const [fault, text] of [
      [(x: FakeWorker) => x.answer({ id: 9, ok: false, error: 'model gone' }), 'model gone'],
      [(x: FakeWorker) => x.onerror?.(new Error('boom')), CRASHED],
      [(x: FakeWorker) => x.answer('garbage'), UNREADABLE],
      [() => vi.advanceTimersByTime(INFERENCE_TIMEOUT_MS), TIMED_OUT],
    ] as const) {
      const p = c.transcribe(new Float32Array(2000));
      const q = c.warm();
      const worker = FakeWorker.all[FakeWorker.all.length - 1];
      fault(worker);
      await expect(p).rejects.toThrow(text);
      await expect(q).rejects.toThrow(text);
      expect(worker.terminated).toBe(true);
      expect(c.ready).toBe(false);
    }
    expect(FakeWorker.all.length).toBe(4);
  });
});
