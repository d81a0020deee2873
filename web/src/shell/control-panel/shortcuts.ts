// The Shortcuts page's rows: the commands with hotkeys grouped by group, and each hotkey written
// the way the platform names its keys.
import type { Command } from '../commands';
export { hotkeyText, isMacPlatform } from '../hotkeys';

export interface ShortcutGroup {
  group: string;
  rows: { id: string; label: string; hotkey: string }[];
}

export function shortcutGroups(commands: readonly Command[]): ShortcutGroup[] {
  const groups = new Map<string, ShortcutGroup>();
  // A binding registered more than once (by the shell and by an app, or again on a remount) shows once.
  const seen = new Set<string>();
  for (const c of commands) {
    if (!c.hotkey) continue;
    const binding = `${c.hotkey.toLowerCase().replace(/\s+/g, '')}\n${c.label.trim().toLowerCase()}`;
    if (seen.has(binding)) continue;
    seen.add(binding);
    const name = c.group || 'Other';
    if (!groups.has(name)) groups.set(name, { group: name, rows: [] });
    groups.get(name)!.rows.push({ id: c.id, label: c.label, hotkey: c.hotkey });
  }
  return [...groups.values()].sort((a, b) => (a.group < b.group ? -1 : a.group > b.group ? 1 : 0));
}
