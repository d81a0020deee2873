// The pure parts of voice: speakable text, wake phrases, mono 16 kHz audio, the wake listener's
// utterance segmentation, the voice choice and the voice button's bars.

/** Text as it should be spoken: no code blocks, no Markdown marks, links as their text. */
export function speakableText(text: string): string {
  return text
    .replace(/```[\s\S]*?```/g, ' ')
    .replace(/`([^`]*)`/g, '$1')
    .replace(/\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/<\/?[a-z][^>]*>/gi, '')
    .replace(/[*_~]{1,3}/g, '')
    .replace(/^\s{0,3}#{1,6}\s+/gm, '')
    .replace(/^\s*(?:[-+•]|\d+[.)])\s+/gm, '')
    .replace(/\s+/g, ' ')
    .trim();
}

export const WAKE_NAME = 'Hey Lumis';

// Recognisers hear the name in a few spellings; the greeting forms go first so that the command
// after them is not taken for part of the name.
export const WAKE_PHRASES = ['hey lumis', 'okay lumis', 'ok lumis', 'hey loomis', 'lumis', 'loomis', 'lumos', 'luminous'];

/** The wake phrase a transcript starts with and the command after it; null without one. */
export function matchWake(transcript: string): { phrase: string; command: string } | null {
  const t = transcript.toLowerCase().replace(/^[^\p{L}]+/u, '');
  const phrase = WAKE_PHRASES.find((p) => t.startsWith(p));
  if (phrase === undefined) return null;
  return { phrase, command: t.slice(phrase.length).replace(/^[\s,.:;!?-]+/, '').trim() };
}

export const TARGET_RATE = 16_000;
export const MIN_SAMPLES = 1600;

/** Several channels averaged into one. */
export function downmix(channels: Float32Array[]): Float32Array {
  if (channels.length === 1) return channels[0];
  const n = Math.min(...channels.map((c) => c.length));
  const out = new Float32Array(n);
  for (const c of channels) for (let i = 0; i < n; i++) out[i] += c[i] / channels.length;
  return out;
}

/** Linear interpolation to another sample rate. */
export function resample(samples: Float32Array, from: number, to = TARGET_RATE): Float32Array {
  if (from === to) return samples;
  const n = Math.max(0, Math.round((samples.length * to) / from));
  const out = new Float32Array(n);
  const step = from / to;
  for (let i = 0; i < n; i++) {
    const x = i * step;
    const j = Math.floor(x);
    const a = samples[j] ?? 0;
    const b = samples[j + 1] ?? a;
    out[i] = a + (b - a) * (x - j);
  }
  return out;
}

export function rms(samples: Float32Array): number {
  if (samples.length === 0) return 0;
  let sum = 0;
  for (const s of samples) sum += s * s;
  return Math.sqrt(sum / samples.length);
}

export const levelOf = (r: number) => Math.min(1, r * 4);

export const CHUNK = 4096;
export const LOUD_RMS = 0.025;
const PRE_ROLL = 2;
const START_CHUNKS = 2;
const END_MS = 650;
const MAX_MS = 12_000;
export const MIN_UTTERANCE_MS = 350;

/**
 * Cuts the microphone's chunks into utterances: two loud chunks in a row start one (with the two
 * chunks before them), enough quiet ones or the length cap end it.
 */
export class Segmenter {
  private preRoll: Float32Array[] = [];
  private loudRun = 0;
  private utterance: Float32Array[] | null = null;
  private quietRun = 0;
  readonly endChunks: number;
  readonly maxChunks: number;

  constructor(readonly sampleRate: number, readonly chunkSize = CHUNK) {
    const chunkMs = (chunkSize / sampleRate) * 1000;
    this.endChunks = Math.ceil(END_MS / chunkMs);
    this.maxChunks = Math.ceil(MAX_MS / chunkMs);
  }

  /** Takes one chunk; answers the samples of an utterance that ended with it. */
  push(chunk: Float32Array): Float32Array | null {
    const loud = rms(chunk) > LOUD_RMS;
    if (this.utterance) {
      this.utterance.push(chunk);
      this.quietRun = loud ? 0 : this.quietRun + 1;
      if (this.quietRun >= this.endChunks || this.utterance.length >= this.maxChunks) return this.finish();
      return null;
    }
    this.loudRun = loud ? this.loudRun + 1 : 0;
    if (this.loudRun >= START_CHUNKS) {
      // The pre-roll holds the chunks before this one, the first loud one among them.
      this.utterance = [...this.preRoll, chunk];
      this.preRoll = [];
      this.loudRun = 0;
      this.quietRun = 0;
      return null;
    }
    this.preRoll.push(chunk);
    if (this.preRoll.length > PRE_ROLL) this.preRoll.shift();
    return null;
  }

  private finish(): Float32Array {
    const parts = this.utterance ?? [];
    this.utterance = null;
    this.quietRun = 0;
    const out = new Float32Array(parts.reduce((n, p) => n + p.length, 0));
    let at = 0;
    for (const p of parts) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  }
}

/** Too short to be speech: dropped before transcription. */
export const tooShort = (samples: number, rate: number) => (samples / rate) * 1000 < MIN_UTTERANCE_MS;

const NAMED = ['samantha', 'alex', 'ava', 'evan', 'nathan', 'joelle'];

export function pickVoice<V extends { name: string; lang: string }>(voices: V[]): V | null {
  const en = voices.filter((v) => v.lang.toLowerCase().startsWith('en'));
  return (
    en.find((v) => /premium|enhanced/i.test(v.name)) ??
    en.find((v) => NAMED.some((n) => v.name.toLowerCase().includes(n))) ??
    en[0] ??
    voices[0] ??
    null
  );
}

/** Bar i of the twelve follows the level, each a little above the one before in a fixed pattern. */
export const barLevel = (amplitude: number, i: number) => Math.min(1, amplitude + ((37 * i) % 11) / 30);

/** The idle bar `i`'s pulse: its height, duration and delay in ms. */
export const idleBar = (i: number) => ({ height: 25 + ((i * 29) % 40), duration: 900 + ((i * 53) % 500), delay: (i * 97) % 900 });

// CSS's ease-in-out, cubic-bezier(0.42, 0, 0.58, 1): y for x, by bisection on the curve's parameter.
function easeInOut(x: number): number {
  const at = (a: number, b: number, t: number) => 3 * a * t * (1 - t) ** 2 + 3 * b * t * t * (1 - t) + t ** 3;
  let lo = 0, hi = 1;
  for (let k = 0; k < 20; k++) {
    const mid = (lo + hi) / 2;
    if (at(0.42, 0.58, mid) < x) lo = mid;
    else hi = mid;
  }
  return at(0, 1, (lo + hi) / 2);
}

/**
 * The idle pulse at `ms` after it started: the page's "vorne-pulse" (scale 0.92 and opacity 0.85
 * at both ends, 1.04 and 1 halfway, eased in and out on each half) after its delay, the bar's own
 * look before it.
 */
export function idlePulse(ms: number, duration: number, delay: number): { scale: number; opacity: number } {
  if (ms < delay) return { scale: 1, opacity: 1 };
  const p = ((ms - delay) % duration) / duration;
  const k = easeInOut(p < 0.5 ? p * 2 : (1 - p) * 2);
  return { scale: 0.92 + 0.12 * k, opacity: 0.85 + 0.15 * k };
}

/** The reply bubble's text: long replies are cut to 179 characters and an ellipsis. */
export const bubbleText = (text: string) => (text.length > 180 ? `${text.slice(0, 179)}…` : text);
