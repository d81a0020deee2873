// Which provider generates raster images, and with which model. A ChatGPT login counts only
// while its image capability is confirmed; that answer is cached briefly and shared.
import { nativeCommands } from '../lib/commands.generated';
import type { Provider } from '../lib/db/controlPanel';

const IMAGE_KINDS = ['openai', 'openai_compat', 'custom', 'google', 'codex_cli'];
const READINESS_TTL_MS = 15_000;
export const IMAGE_SIZE = '1024x1024';

let cached: { ready: boolean; at: number } | null = null;
let pending: Promise<boolean> | null = null;
let generation = 0;

export function dropImageReadiness(): void {
  cached = null;
  pending = null;
  generation++;
}

/** True when the ChatGPT login reports image access; failures count as not ready. */
export function chatgptImageReady(now: () => number = Date.now): Promise<boolean> {
  if (cached && now() - cached.at < READINESS_TTL_MS) return Promise.resolve(cached.ready);
  if (pending) return pending;
  const gen = generation;
  const ask = nativeCommands
    .cliStatus('codex_cli')
    .then(
      (s) => {
        const v = (s ?? {}) as { imageReady?: unknown; authMode?: unknown };
        return v.imageReady === true && v.authMode === 'chatgpt';
      },
      () => false,
    )
    .then((ready) => {
      // An answer to a request made before the cache was dropped is neither kept nor trusted.
      if (gen !== generation) return false;
      cached = { ready, at: now() };
      pending = null;
      return ready;
    });
  pending = ask;
  return ask;
}

export function canGenerateImages(p: Provider, chatgptReady: boolean): boolean {
  if (!p.enabled || !IMAGE_KINDS.includes(p.kind)) return false;
  return p.kind === 'codex_cli' ? chatgptReady : p.keyRef.trim() !== '';
}

const overrideKey = (id: string) => `canvix:imageModel:${id}`;

export function defaultImageModel(p: Provider): string {
  return p.kind === 'codex_cli' ? 'gpt-image-2' : p.kind === 'google' ? 'imagen-4.0-generate-001' : 'gpt-image-1';
}

export function imageModelFor(p: Provider): string {
  let own: string | null = null;
  try {
    own = localStorage.getItem(overrideKey(p.id));
  } catch {
    // no storage: the default model
  }
  return own && own.trim() ? own.trim() : defaultImageModel(p);
}

export function setImageModel(p: Provider, model: string): void {
  try {
    if (model.trim()) localStorage.setItem(overrideKey(p.id), model.trim());
    else localStorage.removeItem(overrideKey(p.id));
  } catch {
    // a missing storage only loses the override
  }
}

/** The first ChatGPT login with image access, then the first OpenAI, OpenAI-compatible or custom one, then any. */
export async function pickImageProvider(providers: Provider[]): Promise<Provider | null> {
  const ready = providers.some((p) => p.enabled && p.kind === 'codex_cli') ? await chatgptImageReady() : false;
  const able = providers.filter((p) => canGenerateImages(p, ready));
  return (
    able.find((p) => p.kind === 'codex_cli') ??
    able.find((p) => p.kind === 'openai') ??
    able.find((p) => p.kind === 'openai_compat' || p.kind === 'custom') ??
    able[0] ??
    null
  );
}
