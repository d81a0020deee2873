// Voice: push to talk into the L.U.M.I.S input, wake-word listening, the small sounds, and
// spoken replies through the system's speech synthesis. Recognition runs in the speech worker.
import { create } from 'zustand';
import { saveKey } from '../../lib/state/values';
import { voiceListenModeKey } from '../../lib/state/assistants';
import { errorText } from '../errors';
import { toast } from '../toasts';
import { lumisHooks, useLumis } from '../lumis/lumis';
import {
  CHUNK, downmix, levelOf, matchWake, MIN_SAMPLES, pickVoice, resample, rms, Segmenter, speakableText, tooShort,
} from './speech';
import { SpeechClient, type WorkerLike } from './speechClient';

export type VoiceStatus = 'idle' | 'requesting_mic' | 'recording' | 'transcribing' | 'loading_model' | 'listening' | 'error';

export const MIC_DENIED = 'Microphone access denied. Enable the microphone for Vorne Davaduru in your desktop\'s privacy settings, then try again.';
export const MIC_DENIED_LISTEN = 'Microphone access denied. Enable the microphone for Vorne Davaduru in your desktop\'s privacy settings.';
export const MIC_SILENT =
  'The microphone delivers no audio. Check that it is connected and unmuted, and that Vorne Davaduru may use it in your desktop\'s privacy settings.';
export const NO_MIC = 'No microphone was found. Connect one and try again.';
export const NO_AUDIO =
  'No audio captured. Check your desktop\'s microphone permission and ensure Vorne Davaduru is allowed.';
export const decodeFailed = (type: string) =>
  `Audio decode failed (${type || 'unknown type'}). The web view may not support this codec. Try again — different containers cycle through automatically.`;

const RECORDING_TYPES = ['audio/webm;codecs=opus', 'audio/webm', 'audio/ogg;codecs=opus', 'audio/mp4'];
const MIC_CONSTRAINTS: MediaStreamConstraints = { audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true } };

// ---- sounds ------------------------------------------------------------------------------------

let soundContext: AudioContext | null = null;
function tone(freq: number, start: number, seconds: number, level: number): void {
  try {
    soundContext ??= new AudioContext();
    const ctx = soundContext;
    const t0 = ctx.currentTime + start;
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    osc.type = 'sine';
    osc.frequency.value = freq;
    gain.gain.setValueAtTime(0.0001, t0);
    gain.gain.exponentialRampToValueAtTime(level, t0 + 0.015);
    gain.gain.exponentialRampToValueAtTime(0.0001, t0 + seconds);
    osc.connect(gain).connect(ctx.destination);
    osc.start(t0);
    osc.stop(t0 + seconds + 0.02);
  } catch {
    // No audio output: the sound is only a cue.
  }
}
export const sounds = {
  armed: () => tone(660, 0, 0.18, 0.08),
  disarmed: () => tone(440, 0, 0.16, 0.07),
  wake: () => {
    tone(880, 0, 0.12, 0.13);
    tone(1320, 0.07, 0.16, 0.13);
  },
};

// ---- speech output -----------------------------------------------------------------------------

let chosenVoice: SpeechSynthesisVoice | null = null;
const synth = () => (typeof window !== 'undefined' && 'speechSynthesis' in window ? window.speechSynthesis : null);

function chooseVoice(): void {
  const s = synth();
  if (!s || chosenVoice) return;
  const voices = s.getVoices();
  if (voices.length) chosenVoice = pickVoice(voices);
}

export function warmTts(): void {
  const s = synth();
  if (!s) return;
  chooseVoice();
  s.addEventListener?.('voiceschanged', chooseVoice);
}

export function speak(text: string): Promise<void> {
  const s = synth();
  const spoken = speakableText(text);
  if (!s || !spoken) return Promise.resolve();
  s.cancel();
  chooseVoice();
  return new Promise((resolve) => {
    const u = new SpeechSynthesisUtterance(spoken);
    if (chosenVoice) u.voice = chosenVoice;
    u.rate = 1.05;
    u.pitch = 1;
    u.volume = 1;
    u.onend = () => resolve();
    u.onerror = (e) => {
      console.error('[vorne] speech failed', (e as SpeechSynthesisErrorEvent).error);
      resolve();
    };
    s.speak(u);
  });
}

export const stopSpeaking = () => synth()?.cancel();

lumisHooks.speak = speak;
lumisHooks.stopSpeaking = stopSpeaking;

// ---- recognition -------------------------------------------------------------------------------

export const speechClient = new SpeechClient(
  () => new Worker(new URL('./speech.worker.ts', import.meta.url), { type: 'module' }) as unknown as WorkerLike,
);

/** A recording as 16 kHz mono, ready for the model. */
export async function decodeRecording(blob: Blob): Promise<Float32Array> {
  const ctx = new AudioContext();
  try {
    let audio: AudioBuffer;
    try {
      audio = await ctx.decodeAudioData(await blob.arrayBuffer());
    } catch {
      throw new Error(decodeFailed(blob.type));
    }
    const channels = Array.from({ length: audio.numberOfChannels }, (_, i) => audio.getChannelData(i));
    return resample(downmix(channels), audio.sampleRate);
  } finally {
    void ctx.close().catch(() => {});
  }
}

/** A transcript of the wake listener: the wake phrase opens L.U.M.I.S and sends what follows it. */
export function onWakeTranscript(text: string): boolean {
  const m = matchWake(text);
  if (!m) return false;
  sounds.wake();
  useVoice.setState((s) => ({ wakePulse: s.wakePulse + 1 }));
  const lumis = useLumis.getState();
  lumis.openPanel();
  if (m.command) void lumis.send(m.command);
  return true;
}

// ---- the store ---------------------------------------------------------------------------------

interface VoiceState {
  status: VoiceStatus;
  amplitude: number;
  lastTranscript: string;
  error: string | null;
  listenMode: boolean;
  wakePulse: number;
  toggle(): Promise<void>;
  toggleListening(): Promise<void>;
  cancel(): void;
}

interface Recording {
  stream: MediaStream;
  recorder: MediaRecorder;
  chunks: Blob[];
  audio: AudioContext;
  frame: number;
}
let recording: Recording | null = null;

interface Listener {
  stream: MediaStream;
  audio: AudioContext;
  node: ScriptProcessorNode;
  busy: boolean;
}
let listener: Listener | null = null;

const stopTracks = (s: MediaStream) => s.getTracks().forEach((t) => t.stop());

async function openMic(): Promise<MediaStream> {
  if (!navigator.mediaDevices?.getUserMedia) throw new DOMException(NO_MIC, 'NotFoundError');
  const stream = await navigator.mediaDevices.getUserMedia(MIC_CONSTRAINTS);
  const track = stream.getAudioTracks()[0];
  if (!track || track.muted || !track.label) {
    stopTracks(stream);
    throw Object.assign(new Error(MIC_SILENT), { silent: true });
  }
  return stream;
}

const errorName = (e: unknown) => (e && typeof e === 'object' && typeof (e as { name?: unknown }).name === 'string' ? (e as { name: string }).name : '');
const isDenied = (e: unknown) => ['NotAllowedError', 'SecurityError', 'PermissionDeniedError'].includes(errorName(e));

/** Whether opening the microphone failed for want of one. WebKit's answer without any input
 * device is an OverconstrainedError ("Invalid constraint"), which is not a DOMException there. */
export function noMicrophone(e: unknown): boolean {
  if (['NotFoundError', 'OverconstrainedError', 'DevicesNotFoundError'].includes(errorName(e))) return true;
  return e instanceof Error && /invalid constraint|requested device not found/i.test(e.message);
}

const micError = (e: unknown, denied: string) => (isDenied(e) ? denied : noMicrophone(e) ? NO_MIC : errorText(e));

/** Without a microphone the button goes back to rest and a toast says why. */
function noMicToast(): void {
  toast.warning('No microphone found', { body: 'Connect a microphone and try again.', dedupeKey: 'voice:no-mic' });
}

/** Runs the model; the status shows "loading_model" until the worker first answers. */
async function transcribe(samples: Float32Array): Promise<string> {
  if (samples.length < MIN_SAMPLES) return '';
  if (!speechClient.ready) useVoice.setState({ status: 'loading_model' });
  return speechClient.transcribe(samples);
}

export const useVoice = create<VoiceState>((set, get) => {
  const fail = (error: string) => set({ status: 'error', error, amplitude: 0 });

  async function startRecording(): Promise<void> {
    set({ status: 'requesting_mic', error: null });
    let stream: MediaStream;
    try {
      stream = await openMic();
    } catch (e) {
      if (noMicrophone(e)) {
        set({ status: 'idle', error: null, amplitude: 0 });
        return noMicToast();
      }
      return fail(micError(e, MIC_DENIED));
    }
    const type = RECORDING_TYPES.find((t) => MediaRecorder.isTypeSupported(t));
    const recorder = type ? new MediaRecorder(stream, { mimeType: type }) : new MediaRecorder(stream);
    const audio = new AudioContext();
    const analyser = audio.createAnalyser();
    analyser.fftSize = 256;
    audio.createMediaStreamSource(stream).connect(analyser);
    const buf = new Float32Array(analyser.fftSize);
    const rec: Recording = { stream, recorder, chunks: [], audio, frame: 0 };
    const meter = () => {
      analyser.getFloatTimeDomainData(buf);
      set((s) => ({ amplitude: 0.6 * s.amplitude + 0.4 * levelOf(rms(buf)) }));
      rec.frame = requestAnimationFrame(meter);
    };
    recorder.ondataavailable = (e) => e.data.size && rec.chunks.push(e.data);
    recorder.start();
    rec.frame = requestAnimationFrame(meter);
    recording = rec;
    set({ status: 'recording' });
  }

  async function stopRecording(): Promise<void> {
    const rec = recording;
    if (!rec) return;
    recording = null;
    const stopped = new Promise<void>((r) => (rec.recorder.onstop = () => r()));
    rec.recorder.stop();
    await stopped;
    cancelAnimationFrame(rec.frame);
    stopTracks(rec.stream);
    void rec.audio.close().catch(() => {});
    set({ status: 'transcribing', amplitude: 0 });
    const blob = new Blob(rec.chunks, { type: rec.recorder.mimeType });
    try {
      if (blob.size < 1000) throw new Error(NO_AUDIO);
      const text = (await transcribe(await decodeRecording(blob))).trim();
      set({ status: 'idle' });
      if (text) {
        set({ lastTranscript: text });
        useLumis.getState().openPanel();
        useLumis.getState().setPendingInput(text);
      }
    } catch (e) {
      fail(errorText(e));
    }
    if (get().listenMode) await startListener().catch(() => {});
  }

  async function startListener(): Promise<void> {
    let stream: MediaStream;
    try {
      stream = await openMic();
    } catch (e) {
      set({ listenMode: false });
      if (noMicrophone(e)) {
        set({ status: 'idle', error: null, amplitude: 0 });
        noMicToast();
      } else fail(micError(e, MIC_DENIED_LISTEN));
      throw e;
    }
    speechClient.warm().catch((e) => console.warn('[vorne] Speech warm-up failed', errorText(e)));
    const audio = new AudioContext();
    const source = audio.createMediaStreamSource(stream);
    // One mono chunk of 4096 samples at a time.
    const node = audio.createScriptProcessor(CHUNK, 1, 1);
    const segmenter = new Segmenter(audio.sampleRate, CHUNK);
    const l: Listener = { stream, audio, node, busy: false };
    node.onaudioprocess = (e) => {
      const chunk = new Float32Array(e.inputBuffer.getChannelData(0));
      set({ amplitude: levelOf(rms(chunk)) });
      const utterance = segmenter.push(chunk);
      if (!utterance || l.busy || tooShort(utterance.length, audio.sampleRate)) return;
      l.busy = true;
      void heard(resample(utterance, audio.sampleRate)).finally(() => (l.busy = false));
    };
    source.connect(node);
    node.connect(audio.destination);
    listener = l;
    set({ status: 'listening', error: null });
  }

  function stopListener(): void {
    const l = listener;
    listener = null;
    if (!l) return;
    l.node.onaudioprocess = null;
    l.node.disconnect();
    stopTracks(l.stream);
    void l.audio.close().catch(() => {});
    set({ amplitude: 0, ...(get().status === 'listening' ? { status: 'idle' as const } : {}) });
  }

  async function heard(samples: Float32Array): Promise<void> {
    let text: string;
    try {
      text = await speechClient.transcribe(samples);
    } catch (e) {
      console.warn('[vorne] wake transcription failed', errorText(e));
      return;
    }
    onWakeTranscript(text);
  }

  return {
    status: 'idle',
    amplitude: 0,
    lastTranscript: '',
    error: null,
    listenMode: false,
    wakePulse: 0,

    async toggle() {
      const { status } = get();
      // A second press while the microphone is being opened would open a second one.
      if (status === 'loading_model' || status === 'transcribing' || status === 'requesting_mic') return;
      // The wake listener holds the microphone; push to talk takes it over.
      if (get().listenMode && !recording) stopListener();
      if (recording) return stopRecording();
      return startRecording();
    },

    async toggleListening() {
      const on = !get().listenMode;
      set({ listenMode: on });
      saveKey(voiceListenModeKey, on).catch(() => {});
      if (on) {
        try {
          await startListener();
          sounds.armed();
        } catch {
          set({ listenMode: false });
        }
      } else {
        stopListener();
        sounds.disarmed();
      }
    },

    cancel() {
      const rec = recording;
      recording = null;
      if (rec) {
        rec.recorder.ondataavailable = null;
        rec.recorder.stop();
        cancelAnimationFrame(rec.frame);
        stopTracks(rec.stream);
        void rec.audio.close().catch(() => {});
      }
      stopListener();
      set({ status: 'idle', amplitude: 0, error: null });
    },
  };
});
