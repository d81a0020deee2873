// The embedding worker: a small sentence model, 8-bit, on the WebAssembly back end with one
// thread, fetched once from the model hub and kept in the browser's cache.
import { env, pipeline, type FeatureExtractionPipeline } from '@huggingface/transformers';
import wasmMjs from 'onnxruntime-web/ort-wasm-simd-threaded.asyncify.mjs?url';
import wasmBinary from 'onnxruntime-web/ort-wasm-simd-threaded.asyncify.wasm?url';

export const EMBEDDING_MODEL = 'Xenova/all-MiniLM-L6-v2';

env.allowLocalModels = false;
env.useBrowserCache = true;
const onnx = env.backends.onnx as { wasm?: { numThreads?: number; wasmPaths?: unknown; proxy?: boolean } };
if (onnx.wasm) {
  onnx.wasm.numThreads = 1;
  onnx.wasm.proxy = false;
  // The runtime's own files come from the bundle, not from a CDN.
  onnx.wasm.wasmPaths = { mjs: wasmMjs, wasm: wasmBinary };
}

let loading: Promise<FeatureExtractionPipeline> | null = null;

function model(hub: string | undefined): Promise<FeatureExtractionPipeline> {
  if (!loading) {
    if (hub) env.remoteHost = hub.endsWith('/') ? hub : `${hub}/`;
    loading = pipeline('feature-extraction', EMBEDDING_MODEL, { dtype: 'q8', device: 'wasm' }) as Promise<FeatureExtractionPipeline>;
    // A failed load is tried again by the next request.
    loading.catch(() => {
      loading = null;
    });
  }
  return loading;
}

type Request = { id: number; op: 'warm' | 'embed'; texts?: string[]; hub?: string };

self.onmessage = async (e: MessageEvent<Request>) => {
  const { id, op, texts, hub } = e.data;
  try {
    const extractor = await model(hub);
    if (op === 'warm') return self.postMessage({ id, ok: true, value: [] });
    const value: ArrayBuffer[] = [];
    for (const text of texts ?? []) {
      const out = await extractor(text, { pooling: 'mean', normalize: true });
      value.push(Float32Array.from(out.data as Float32Array).buffer);
    }
    (self as unknown as Worker).postMessage({ id, ok: true, value }, value);
  } catch (err) {
    self.postMessage({ id, ok: false, error: err instanceof Error ? err.message : String(err) });
  }
};
