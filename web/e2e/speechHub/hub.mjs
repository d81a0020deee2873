// The speech model's stand-in hub, and the microphone sound the browser tests' Chromium plays.
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startModelHub } from '../embedHub/hub.mjs';

const here = dirname(fileURLToPath(import.meta.url));

/** Serves the tiny speech model of make_model.py: a low tone says one sentence, a high tone another. */
export const startSpeechHub = (dir) => startModelHub(dir, join(here, 'make_model.py'));

export const LOW_TONE_TEXT = 'Remind me to water the roses.';
export const HIGH_TONE_TEXT = 'Hey Lumis, open archives';

/**
 * Writes the synthetic microphone's sound, which Chromium loops: 1.2 s of a 440 Hz tone, 1.6 s of
 * silence, 1.2 s of a 3 kHz tone, 1.6 s of silence (16-bit mono PCM at 48 kHz).
 */
export function writeMicrophoneSound(path) {
  const rate = 48_000;
  const parts = [[440, 1.2], [0, 1.6], [3000, 1.2], [0, 1.6]];
  const total = parts.reduce((n, [, s]) => n + Math.round(s * rate), 0);
  const wav = Buffer.alloc(44 + total * 2);
  wav.write('RIFF', 0);
  wav.writeUInt32LE(36 + total * 2, 4);
  wav.write('WAVEfmt ', 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20);
  wav.writeUInt16LE(1, 22);
  wav.writeUInt32LE(rate, 24);
  wav.writeUInt32LE(rate * 2, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write('data', 36);
  wav.writeUInt32LE(total * 2, 40);
  let at = 44;
  for (const [freq, seconds] of parts) {
    const n = Math.round(seconds * rate);
    for (let i = 0; i < n; i++, at += 2) {
      wav.writeInt16LE(freq ? Math.round(16_000 * Math.sin((2 * Math.PI * freq * i) / rate)) : 0, at);
    }
  }
  writeFileSync(path, wav);
}
