import { describe, expect, it, vi } from 'vitest';
import { containLinkClick, linkTarget } from './links';

const base = { from: '/home/me/proj/docs/guide/intro.md', root: '/home/me/proj' };

describe('linkTarget', () => {
  it.each([
    ['../README.md', { kind: 'file', path: '/home/me/proj/docs/README.md' }],
    ['../../README.md#setup', { kind: 'file', path: '/home/me/proj/README.md' }],
    ['./a%20b.md?plain=1', { kind: 'file', path: '/home/me/proj/docs/guide/a b.md' }],
    ['/src/main.ts', { kind: 'file', path: '/home/me/proj/src/main.ts' }],
    ['https://example.com/x', { kind: 'web', url: 'https://example.com/x' }],
    ['mailto:me@example.com', { kind: 'web', url: 'mailto:me@example.com' }],
    ['#install', { kind: 'anchor', id: 'install' }],
    // Out of the project, another scheme, a host without one, nothing, a bad escape.
    ['../../../../etc/passwd', { kind: 'none' }],
    ['javascript:alert(1)', { kind: 'none' }],
    ['file:///etc/passwd', { kind: 'none' }],
    ['//evil.example/x', { kind: 'none' }],
    ['', { kind: 'none' }],
    ['%E0%A4%A.md', { kind: 'none' }],
  ])('%s', (href, want) => {
    expect(linkTarget(href, base)).toEqual(want);
  });

  it('opens no file where the view has no project', () => {
    expect(linkTarget('../README.md', { from: '/tmp/x.md', root: null })).toEqual({ kind: 'none' });
    expect(linkTarget('README.md')).toEqual({ kind: 'none' });
  });
});

// A link element as the page has it: found from the clicked node, inside the view's container.
function clickOn(href: string | null, opts: { button?: number; inside?: boolean } = {}) {
  const link = { getAttribute: (n: string) => (n === 'href' ? href : null) };
  const target = { closest: (sel: string) => (href !== null && sel.includes('a[href]') ? link : null) };
  const container = { contains: () => opts.inside !== false, querySelector: () => null };
  return { target, currentTarget: container, button: opts.button ?? 0, preventDefault: vi.fn() } as unknown as Parameters<typeof containLinkClick>[0] & { preventDefault: ReturnType<typeof vi.fn> };
}

describe('a click on a link in drawn text', () => {
  it('never lets the page follow it, and hands the target to the view', () => {
    for (const [href, handler, arg] of [
      ['../README.md', 'file', '/home/me/proj/docs/README.md'],
      ['https://example.com/', 'web', 'https://example.com/'],
      ['javascript:location.reload()', null, null],
      ['other.html', 'file', '/home/me/proj/docs/guide/other.html'],
    ] as const) {
      const handlers = { web: vi.fn(), file: vi.fn(), anchor: vi.fn() };
      const e = clickOn(href);
      expect(containLinkClick(e, handlers, base)).toBe(true);
      expect(e.preventDefault).toHaveBeenCalled();
      for (const k of ['web', 'file'] as const) {
        if (k === handler) expect(handlers[k]).toHaveBeenCalledWith(arg);
        else expect(handlers[k]).not.toHaveBeenCalled();
      }
    }
  });

  it('does nothing for a file link where the view opens no files (model text)', () => {
    const web = vi.fn();
    const e = clickOn('../README.md');
    containLinkClick(e, { web }, base);
    expect(e.preventDefault).toHaveBeenCalled();
    expect(web).not.toHaveBeenCalled();
  });

  it('keeps a middle click from opening anything, and leaves clicks off links alone', () => {
    const web = vi.fn();
    const middle = clickOn('https://example.com/', { button: 1 });
    expect(containLinkClick(middle, { web })).toBe(true);
    expect(middle.preventDefault).toHaveBeenCalled();
    expect(web).not.toHaveBeenCalled();
    const plain = clickOn(null);
    expect(containLinkClick(plain, { web })).toBe(false);
    expect(plain.preventDefault).not.toHaveBeenCalled();
  });
});
