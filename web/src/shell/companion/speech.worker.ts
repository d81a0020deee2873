// The speech worker: English tiny Whisper, 8-bit, on the WebAssembly back end with one thread,
// loaded on first use from the model hub (kept in the browser's cache), never from local files.
import { env, pipeline, type AutomaticSpeechRecognitionPipeline } from '@huggingface/transformers';
import wasmMjs from 'onnxruntime-web/ort-wasm-simd-threaded.asyncify.mjs?url';
import wasmBinary from 'onnxruntime-web/ort-wasm-simd-threaded.asyncify.wasm?url';

export const MODEL_ID = 'onnx-community/whisper-tiny.en';

env.allowLocalModels = false;
env.useBrowserCache = true;
const onnx = env.backends.onnx as { wasm?: { numThreads?: number; wasmPaths?: unknown; proxy?: boolean } };
if (onnx.wasm) {
  onnx.wasm.numThreads = 1;
  onnx.wasm.proxy = false;
  // The runtime's own files come from the bundle, not from a CDN.
  onnx.wasm.wasmPaths = { mjs: wasmMjs, wasm: wasmBinary };
}

// The hub the weights come from: the public one, or another address given at build time
// (VITE_VORNE_SPEECH_HUB) or with a request.
const BUILD_HUB: string | undefined = import.meta.env.VITE_VORNE_SPEECH_HUB;

let loading: Promise<AutomaticSpeechRecognitionPipeline> | null = null;

function model(requested: string | undefined): Promise<AutomaticSpeechRecognitionPipeline> {
  if (!loading) {
    const hub = requested || BUILD_HUB;
    if (hub) env.remoteHost = hub.endsWith('/') ? hub : `${hub}/`;
    loading = pipeline('automatic-speech-recognition', MODEL_ID, {
      dtype: 'q8',
      device: 'wasm',
      session_options: { graphOptimizationLevel: 'basic' },
    }) as Promise<AutomaticSpeechRecognitionPipeline>;
    loading.catch(() => {
      loading = null;
    });
  }
  return loading;
}

type Request = { id: number; type: 'warm' | 'transcribe'; samples?: Float32Array; hub?: string };

self.onmessage = async (e: MessageEvent<Request>) => {
  const { id, type, samples, hub } = e.data;
  try {
    const asr = await model(hub);
    if (type === 'warm') return self.postMessage({ id, ok: true, value: '' });
    const out = await asr(samples ?? new Float32Array(0));
    const text = Array.isArray(out) ? out.map((o) => o.text).join(' ') : out.text;
    self.postMessage({ id, ok: true, value: String(text ?? '').trim() });
  } catch (err) {
    self.postMessage({ id, ok: false, error: err instanceof Error ? err.message : String(err) });
  }
};
