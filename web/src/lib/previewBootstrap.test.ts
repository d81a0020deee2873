import { readFileSync } from 'node:fs';
import { runInNewContext } from 'node:vm';
import { describe, expect, it } from 'vitest';

const source = readFileSync(new URL('./previewBootstrap.js', import.meta.url), 'utf8');

type Payload = { textContent: string; removed: boolean; remove(): void } | null;

function payload(text: string): Payload {
  return {
    textContent: text,
    removed: false,
    remove() {
      this.removed = true;
    },
  };
}

// A frame whose parent lies in another origin (reading its document throws), unless told otherwise.
function frame(opts: { top?: boolean; readableParent?: boolean; bridge?: boolean; payload?: Payload } = {}) {
  const parent = {
    get document(): unknown {
      if (opts.readableParent) return {};
      throw new Error('SecurityError: blocked a frame from accessing a cross-origin frame');
    },
  };
  const w: Record<string, unknown> = {};
  w.top = opts.top ? w : parent;
  w.parent = opts.top ? w : parent;
  if (opts.bridge) w.__VORNE_IPC__ = { invoke() {} };
  const element = opts.payload === undefined ? payload('{"mode":"edit"}') : opts.payload;
  const document = { getElementById: (id: string) => (id === 'vorne-preview-payload' ? element : null) };
  return { w, element, run: () => runInNewContext(source, { window: w, document }) };
}

function refusal(run: () => unknown): string {
  try {
    run();
  } catch (e) {
    return (e as Error).message;
  }
  return 'ran';
}

describe('preview bootstrap', () => {
  it.each([
    ['the top window', { top: true }, 'The preview must run inside a frame.'],
    ['a frame that can read its parent', { readableParent: true }, 'The preview frame can read its parent.'],
    ['a frame with the native bridge', { bridge: true }, 'Native APIs are unexpectedly present in the preview.'],
    ['a frame without its payload', { payload: null }, 'The preview configuration is missing.'],
    ['a frame with a broken payload', { payload: payload('{mode') }, 'The preview configuration is not valid JSON.'],
  ])('refuses to run in %s', (_name, opts, message) => {
    const f = frame(opts);
    expect(refusal(f.run)).toBe(message);
    expect(f.w.__VORNE_PREVIEW__).toBeUndefined();
  });

  it('leaves the payload in place when it refuses before reading it', () => {
    const f = frame({ bridge: true });
    refusal(f.run);
    expect(f.element?.removed).toBe(false);
  });

  it('reads the payload, removes its element and keeps the configuration frozen', () => {
    const f = frame({ payload: payload('{"mode":"edit","viewport":"Mobile"}') });
    expect(refusal(f.run)).toBe('ran');
    expect(f.element?.removed).toBe(true);
    const config = f.w.__VORNE_PREVIEW__ as Record<string, unknown>;
    expect({ ...config }).toEqual({ mode: 'edit', viewport: 'Mobile' });
    expect(Object.isFrozen(config)).toBe(true);
    expect(Reflect.set(f.w, '__VORNE_PREVIEW__', 'replaced')).toBe(false);
    expect(f.w.__VORNE_PREVIEW__).toBe(config);
  });

  it('runs the program carried in the configuration after freezing the rest of it', () => {
    const f = frame({ payload: payload(JSON.stringify({ role: 'content', runtime: 'globalThis.__started = Object.keys(window.__VORNE_PREVIEW__);' })) });
    let started: unknown;
    f.w.Function = function (body: string) {
      return () => {
        started = runInNewContext(`${body}; globalThis.__started`, { window: f.w });
      };
    };
    expect(refusal(f.run)).toBe('ran');
    expect(started).toEqual(['role']);
  });
});
