import { describe, expect, it } from 'vitest';
import { BUILTIN_DESIGN_SYSTEMS } from '../partner/builtins';
import type { DesignSystem } from '../partner/designSystem';
import { applyDraft, draftOf, isColorText, type Draft } from './draft';

const neo = BUILTIN_DESIGN_SYSTEMS.find((d) => d.name === 'Neo-Tokyo')!;
const blank: DesignSystem = { id: 'ds-1', name: 'Brand 1', builtin: false, colors: [], typography: [], createdAt: 1, updatedAt: 1 };

describe('the Brand editor', () => {
  it('gives back an unchanged system when nothing was edited', () => {
    const r = applyDraft(neo, draftOf(neo), 5);
    expect(r).toEqual({ ok: { ...neo, updatedAt: 5 } });
  });

  it.each([
    ['#0af', true], ['#00e0ff', true], ['#00E0FF80', true], ['rgba(255,255,255,0.10)', true], ['rgb(10 20 30 / 50%)', true],
    ['00e0ff', false], ['#00e0f', false], ['red', false], ['rgba(1,2)', false], ['url(x)', false],
  ])('takes %s as a colour: %s', (v, ok) => expect(isColorText(v)).toBe(ok));

  it('parses every field, drops blank rows and clears emptied ones', () => {
    const d: Draft = {
      name: '  Harbour  ',
      colors: [{ name: 'bg', value: ' #0a1015 ', role: 'background', usage: '' }, { name: '', value: '', role: '', usage: '' }, { name: 'line', value: 'rgba(255,255,255,0.1)', role: '', usage: 'hairlines' }],
      fonts: { display: 'Inter', body: '', mono: ' JetBrains Mono ' },
      typography: [{ role: 'h1', size: '40px', weight: '600', lineHeight: '1.1', tracking: '-0.5' }, { role: '', size: '', weight: '', lineHeight: '', tracking: '' }, { role: 'body', size: '16', weight: '', lineHeight: '', tracking: '' }],
      spacing: '4, 8 12px,16',
      radii: '',
      voice: '',
      principles: 'Calm first\n\n  Say less ',
    };
    const r = applyDraft({ ...blank, voice: 'old', radii: [4] }, d, 9);
    expect(r).toEqual({
      ok: {
        ...blank,
        name: 'Harbour',
        colors: [{ name: 'bg', value: '#0a1015', role: 'background' }, { name: 'line', value: 'rgba(255,255,255,0.1)', usage: 'hairlines' }],
        fonts: { display: 'Inter', mono: 'JetBrains Mono' },
        typography: [{ role: 'h1', size: 40, weight: 600, lineHeight: 1.1, tracking: -0.5 }, { role: 'body', size: 16 }],
        spacing: [4, 8, 12, 16],
        principles: ['Calm first', 'Say less'],
        updatedAt: 9,
      },
    });
  });

  it.each<[string, Partial<Draft>, string]>([
    ['no name', { name: '  ' }, 'A design system needs a name.'],
    ['a colour without a name', { colors: [{ name: '', value: '#fff', role: '', usage: '' }] }, 'Colour 1 needs a name.'],
    ['a named colour name without value', { colors: [{ name: 'bg', value: '', role: '', usage: '' }] }, 'Colour "bg" needs a hex or rgba value.'],
    ['a colour word', { colors: [{ name: 'bg', value: 'navy', role: '', usage: '' }] }, 'Colour "bg" needs a hex or rgba value, not "navy".'],
    ['a colour twice', { colors: [{ name: 'bg', value: '#fff', role: '', usage: '' }, { name: 'bg', value: '#000', role: '', usage: '' }] }, 'Colour "bg" is listed twice.'],
    ['a size in words', { typography: [{ role: 'h1', size: 'big', weight: '', lineHeight: '', tracking: '' }] }, 'Type scale "h1": size must be a number, not "big".'],
    ['a type row without role', { typography: [{ role: '', size: '12', weight: '', lineHeight: '', tracking: '' }] }, 'Each type scale row needs a role.'],
    ['a spacing word', { spacing: '4, eight' }, 'Spacing must be numbers separated by commas ("eight" is not one).'],
    ['a negative radius', { radii: '-2' }, 'Corner radii must be numbers separated by commas ("-2" is not one).'],
  ])('refuses %s with a clear text', (_, p, text) => {
    expect(applyDraft(neo, { ...draftOf(neo), ...p })).toEqual({ error: text });
  });
});
