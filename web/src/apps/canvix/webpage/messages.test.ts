import { describe, expect, it } from 'vitest';
import { CHANNEL, checkStylePatch, parsePreviewEvent, recordDuration, steppedFontSize, toggledWeight } from './messages';

const msg = (type: string, body: Record<string, unknown> = {}) => ({ channel: CHANNEL, version: 1, type, ...body });
const sel = (over: Record<string, unknown> = {}) => ({
  path: [0, 2], rect: { x: 1, y: 2, width: 3, height: 4 }, tag: 'p', className: '', inlineStyle: 'font-size:16px', outerHTML: '<p>x</p>', computed: { 'font-size': '16px' }, ...over,
});

describe('preview messages the parent accepts', () => {
  it.each([
    ['other channel', { ...msg('ready'), channel: 'x' }, false],
    ['other version', { ...msg('ready'), version: 2 }, false],
    ['unknown type', msg('eval'), false],
    ['ready', msg('ready'), true],
    ['selection', msg('selection', { selection: sel() }), true],
    ['cleared selection', msg('selection', { selection: null }), true],
    ['path too long', msg('selection', { selection: sel({ path: Array(65).fill(0) }) }), false],
    ['index too big', msg('selection', { selection: sel({ path: [100_001] }) }), false],
    ['rect out of range', msg('selection', { selection: sel({ rect: { x: 1e8, y: 0, width: 0, height: 0 } }) }), false],
    ['too many computed', msg('selection', { selection: sel({ computed: Object.fromEntries(Array.from({ length: 33 }, (_, i) => [`k${i}`, 'v'])) }) }), false],
    ['javascript link', msg('external-link', { url: 'javascript:alert(1)' }), false],
    ['https link', msg('external-link', { url: 'https://example.test/' }), true],
    ['record with bad extension', msg('record-result', { requestId: 'r', bytes: new Uint8Array(2), extension: 'exe' }), false],
    ['record', msg('record-result', { requestId: 'r', bytes: new Uint8Array(2), extension: 'webm' }), true],
    ['persist', msg('persist', { html: '<!doctype html>' }), true],
  ])('%s', (_, data, ok) => {
    expect(parsePreviewEvent(data) !== null).toBe(ok);
  });

  it('checks style patches by name and length and treats empty values as removal', () => {
    expect(checkStylePatch({ 'font-size': '18px', color: '' })).toEqual({ 'font-size': '18px', color: null });
    expect(checkStylePatch({ fontSize: '1px' })).toBeNull();
    expect(checkStylePatch({ color: 'x'.repeat(1001) })).toBeNull();
    expect(checkStylePatch(Object.fromEntries(Array.from({ length: 33 }, (_, i) => [`a${'b'.repeat(i)}`, '1'])))).toBeNull();
  });

  it('steps font sizes, toggles bold and clamps recordings', () => {
    expect(steppedFontSize(undefined, '16px', 2)).toBe('18px');
    expect(steppedFontSize('9px', '30px', -2)).toBe('8px');
    expect(steppedFontSize(undefined, 'normal', 2)).toBe('18px');
    expect([toggledWeight('bold'), toggledWeight('400')]).toEqual([null, '700']);
    expect([recordDuration(10), recordDuration(1e6), recordDuration(undefined)]).toEqual([250, 30_000, 6000]);
  });
});
