import { describe, it, expect } from 'vitest';
import { registerBuiltin, disabledFromState, applyPluginsState, isPluginEnabled } from './plugins';

describe('built-in plug-in enablement', () => {
  const active = new Set<string>();
  for (const id of ['@vorne/archives', '@vorne/tavrin', '@vorne/editor']) {
    registerBuiltin({ id, activate: () => (active.add(id), () => active.delete(id)) });
  }

  it('reads only well-formed stored values', () => {
    const cases: [unknown, string[]][] = [
      [null, []],
      [[], []],
      [{ version: 2, disabled: ['@vorne/tavrin'] }, []],
      [{ version: 1, disabled: 'x' }, []],
      [{ version: 1, disabled: ['@vorne/tavrin', 7, '@other/x', '@vorne/archives', '@vorne/tavrin'] },
        ['@vorne/archives', '@vorne/tavrin']],
    ];
    for (const [value, want] of cases) expect(disabledFromState(value)).toEqual(want);
  });

  it('activates the enabled built-ins and deactivates the disabled ones', () => {
    applyPluginsState({ version: 1, disabled: ['@vorne/tavrin'] });
    expect([...active].sort()).toEqual(['@vorne/archives', '@vorne/editor']);
    applyPluginsState({ version: 1, disabled: ['@vorne/editor'] });
    expect([...active].sort()).toEqual(['@vorne/archives', '@vorne/tavrin']);
    expect(isPluginEnabled('@vorne/editor')).toBe(false);
  });
});
