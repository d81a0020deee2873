// The keys of Canvix's menu actions, shared by the keyboard and the menus so that a menu's hint
// is the key that does what it names.
export const CANVIX_ACTION_KEYS: Record<string, string> = {
  'canvix.newProject': 'mod+n',
  'canvix.save': 'mod+s',
  'canvix.closeProject': 'mod+w',
  'canvix.undo': 'mod+z',
  'canvix.redo': 'mod+shift+z',
  'canvix.copy': 'mod+c',
  'canvix.cut': 'mod+x',
  'canvix.paste': 'mod+v',
  'canvix.duplicate': 'mod+d',
  'canvix.selectAll': 'mod+a',
  'canvix.group': 'mod+g',
  'canvix.ungroup': 'mod+alt+g',
  'canvix.gridSnap': 'mod+shift+g',
  'canvix.bringToFront': 'mod+shift+]',
  'canvix.sendToBack': 'mod+shift+[',
  'canvix.textTool': 't',
  'canvix.delete': 'delete',
};

// Keys that do the same as another: redo also on mod+Y.
const ALIASES: Record<string, string> = { 'mod+y': 'canvix.redo' };

export interface KeyLike {
  key: string;
  code?: string;
  ctrlKey?: boolean;
  metaKey?: boolean;
  shiftKey?: boolean;
  altKey?: boolean;
}

/** The combination of a key event as the table writes it ("mod+shift+z"). */
export function comboOf(e: KeyLike): string {
  let key = e.key.toLowerCase();
  // Shift turns "]" into "}" and "[" into "{" on most layouts.
  if (key === '}') key = ']';
  if (key === '{') key = '[';
  return [e.ctrlKey || e.metaKey ? 'mod' : '', e.altKey ? 'alt' : '', e.shiftKey ? 'shift' : '', key].filter(Boolean).join('+');
}

const BY_COMBO = new Map<string, string>([...Object.entries(CANVIX_ACTION_KEYS).map(([id, k]) => [k, id] as [string, string]), ...Object.entries(ALIASES)]);

/** The menu action a key event stands for, if any. */
export const keyAction = (e: KeyLike): string | null => BY_COMBO.get(comboOf(e)) ?? null;
