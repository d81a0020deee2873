import { beforeEach, describe, expect, it, vi } from 'vitest';

const status: { answer: () => Promise<unknown>; asked: number } = { answer: async () => ({}), asked: 0 };
vi.mock('../lib/transport', () => ({
  invoke: (cmd: string) => {
    if (cmd !== 'cli_status') throw new Error(`unexpected ${cmd}`);
    status.asked++;
    return status.answer();
  },
  listen: async () => () => {},
}));

const { pickImageProvider, chatgptImageReady, dropImageReadiness, imageModelFor, setImageModel } = await import('./imageProvider');
import type { Provider } from '../lib/db/controlPanel';

const p = (id: string, kind: string, keyRef = 'k', enabled = true): Provider => ({
  id, name: id, kind, baseUrl: '', models: [], keyRef, enabled, builtin: false,
});

beforeEach(() => {
  dropImageReadiness();
  status.asked = 0;
  status.answer = async () => ({ imageReady: true, authMode: 'chatgpt' });
});

describe('the image provider', () => {
  it('prefers a ready ChatGPT login, then OpenAI, then compatible ones; keyless and disabled ones never count', async () => {
    const list = [p('g', 'google'), p('c', 'custom'), p('o', 'openai'), p('x', 'codex_cli', ''), p('a', 'anthropic')];
    expect((await pickImageProvider(list))?.id).toBe('x');
    dropImageReadiness();
    status.answer = async () => ({ imageReady: true, authMode: 'apikey' });
    expect((await pickImageProvider(list))?.id).toBe('o');
    expect((await pickImageProvider([p('g', 'google'), p('c', 'custom')]))?.id).toBe('c');
    expect((await pickImageProvider([p('g', 'google')]))?.id).toBe('g');
    expect(await pickImageProvider([p('o', 'openai', ' '), p('o2', 'openai', 'k', false), p('a', 'anthropic')])).toBeNull();
  });

  it('asks once for concurrent callers, caches for 15 s, and ignores an answer from before a drop', async () => {
    let now = 1000;
    const clock = () => now;
    let release!: () => void;
    status.answer = () => new Promise((r) => (release = () => r({ imageReady: true, authMode: 'chatgpt' })));
    const first = chatgptImageReady(clock);
    const second = chatgptImageReady(clock);
    release();
    expect([await first, await second]).toEqual([true, true]);
    now += 14_999;
    expect(await chatgptImageReady(clock)).toBe(true);
    expect(status.asked).toBe(1);
    now += 1;
    status.answer = () => new Promise((r) => (release = () => r({ imageReady: true, authMode: 'chatgpt' })));
    const stale = chatgptImageReady(clock);
    dropImageReadiness();
    release();
    expect(await stale).toBe(false);
    status.answer = async () => {
      throw new Error('no cli');
    };
    expect(await chatgptImageReady(clock)).toBe(false);
    expect(status.asked).toBe(3);
  });

  it('uses a stored image model override, else the kind’s default', () => {
    expect(imageModelFor(p('x', 'codex_cli'))).toBe('gpt-image-2');
    expect(imageModelFor(p('g', 'google'))).toBe('imagen-4.0-generate-001');
    expect(imageModelFor(p('o', 'openai_compat'))).toBe('gpt-image-1');
    const store = new Map<string, string>();
    vi.stubGlobal('localStorage', {
      getItem: (k: string) => store.get(k) ?? null,
      setItem: (k: string, v: string) => void store.set(k, v),
      removeItem: (k: string) => void store.delete(k),
    });
    setImageModel(p('o', 'openai'), ' dall-x ');
    expect(imageModelFor(p('o', 'openai'))).toBe('dall-x');
    setImageModel(p('o', 'openai'), '  ');
    expect(imageModelFor(p('o', 'openai'))).toBe('gpt-image-1');
    vi.unstubAllGlobals();
  });
});
