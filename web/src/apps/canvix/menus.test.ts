import { afterEach, describe, expect, it } from 'vitest';
import type { MenuItem } from '../../shell/Menu';
import { menuActions } from '../../shell/menuActions';
import { menuItems } from '../../shell/MenuBar';
import { CANVAS_KEY_RUN, TOOLS } from './Canvas';
import { keyAction, type KeyLike } from './keys';
import { CANVIX_MENUS } from './menus';

const offs: (() => void)[] = [];
afterEach(() => offs.splice(0).forEach((o) => o()));

// A hint as shown ("Ctrl+Alt+G", "Ctrl+Shift+]", "Delete") turned back into the key event it names.
function eventOf(hint: string): KeyLike {
  const parts = hint.split('+');
  const key = parts.pop()!;
  return {
    key: key.length === 1 ? key.toLowerCase() : key,
    ctrlKey: parts.includes('Ctrl'),
    altKey: parts.includes('Alt'),
    shiftKey: parts.includes('Shift'),
  };
}

// The File keys act in the whole window; the canvas runs the rest, tools and Delete in its own branch.
const APP_WIDE = new Set(['canvix.newProject', 'canvix.save', 'canvix.closeProject']);
const handled = (id: string) =>
  APP_WIDE.has(id) || id in CANVAS_KEY_RUN || id === 'canvix.delete' || (id === 'canvix.textTool' && TOOLS.some((t) => t.id === 'text' && t.key === 'T'));

describe('Canvix menus', () => {
  const titles = ['File', 'Edit', 'Object', 'Type', 'Effect'];
  const ran: string[] = [];
  const entries = () => {
    // Every action the menus may name answers with its own id.
    const ids = new Set(['canvix.newProject', 'canvix.newPage', 'canvix.save', 'canvix.closeProject', 'canvix.goHome', 'canvix.undo', 'canvix.redo',
      'canvix.copy', 'canvix.paste', 'canvix.duplicate', 'canvix.delete', 'canvix.selectAll', 'canvix.deselect',
      ...Object.values(CANVIX_MENUS).flat().flatMap((e) => (e === '---' ? [] : [e.id]))]);
    for (const id of ids) offs.push(menuActions.register(id, { run: () => void ran.push(id) }));
    return titles.flatMap((t) => menuItems('canvix', t).filter((i): i is Exclude<MenuItem, { separator: true }> => !('separator' in i)).map((i) => ({ title: t, i })));
  };

  it('every hint is the key that does what the entry does', () => {
    const withHints = entries().filter(({ i }) => i.hint);
    expect(withHints.map(({ i }) => i.label)).toEqual(expect.arrayContaining(['Undo', 'Ungroup', 'Save', 'Select All']));
    for (const { title, i } of withHints) {
      ran.length = 0;
      i.run?.();
      const viaKey = keyAction(eventOf(i.hint!));
      expect([title, i.label, viaKey]).toEqual([title, i.label, ran[0]]);
      expect(handled(viaKey!), `${title} → ${i.label} (${i.hint}) reaches no handler`).toBe(true);
    }
    const ungroup = withHints.find(({ i }) => i.label === 'Ungroup')!;
    expect(ungroup.i.hint).toBe('Ctrl+Alt+G');
    expect(keyAction(eventOf('Ctrl+Shift+G'))).toBe('canvix.gridSnap');
  });

  it('no menu shows entries of another menu or of the desktop', () => {
    const desktop = new Set(['Spotlight', 'Command Palette', 'Toggle Theme', 'Keyboard Shortcuts', 'Help']);
    for (const title of ['Object', 'Type', 'Effect']) {
      const labels = entries().filter((e) => e.title === title).map((e) => e.i.label);
      expect(labels.length, title).toBeGreaterThan(0);
      expect(labels.filter((l) => desktop.has(l)), title).toEqual([]);
    }
  });
});
