// Every command with a hotkey, grouped, with a filter box.
import { useMemo, useState, useSyncExternalStore } from 'react';
import { create } from 'zustand';
import { commandRegistry, type Command } from './commands';
import { hotkeySymbols, hotkeyText, PASS_TERMINAL } from './hotkeys';
import { Overlay } from './Overlay';

export const useShortcutOverlay = create<{ open: boolean; toggle(): void; hide(): void }>((set, get) => ({
  open: false,
  toggle: () => set({ open: !get().open }),
  hide: () => set({ open: false }),
}));

/** Commands with a hotkey by group ("Other" without one), groups by name; the filter matches the
 * label, the group, or the hotkey as shown, as symbols or as written, ignoring case. */
export function shortcutGroups(commands: Command[], filter = ''): [string, Command[]][] {
  const q = filter.trim().toLowerCase();
  const groups = new Map<string, Command[]>();
  for (const c of commands) {
    if (!c.hotkey) continue;
    const group = c.group ?? 'Other';
    const hay = [c.label, group, hotkeyText(c.hotkey), hotkeySymbols(c.hotkey), c.hotkey].map((s) => s.toLowerCase());
    if (q && !hay.some((s) => s.includes(q))) continue;
    groups.set(group, [...(groups.get(group) ?? []), c]);
  }
  return [...groups].sort(([a], [b]) => a.localeCompare(b));
}

export function ShortcutOverlay() {
  const open = useShortcutOverlay((s) => s.open);
  return open ? <ShortcutList /> : null;
}

function ShortcutList() {
  const commands = useSyncExternalStore(commandRegistry.subscribe, commandRegistry.list);
  const [filter, setFilter] = useState('');
  const groups = useMemo(() => shortcutGroups(commands, filter), [commands, filter]);
  const hide = useShortcutOverlay.getState().hide;
  return (
    // Its height stays while the list is filtered, so that the box does not move under the typing.
    <Overlay label="Keyboard Shortcuts" onClose={hide} data="data-shortcut-overlay" boxClass="h-[80vh]">
      <div className="flex items-center gap-3 border-b border-line/60 px-4 py-3">
        <h2 className="text-sm font-semibold">Keyboard Shortcuts</h2>
        <input autoFocus value={filter} onChange={(e) => setFilter(e.target.value)} placeholder="Filter shortcuts…"
          aria-label="Filter shortcuts"
          className="ml-auto w-60 rounded-md border border-line bg-black/30 px-2 py-1 text-xs outline-none focus:border-accent" />
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto px-4 py-3">
        {groups.length === 0 && <div className="py-6 text-center text-xs text-fg-dim">No shortcuts match.</div>}
        {groups.map(([group, list]) => (
          <section key={group} className="mb-4">
            <h3 className="mb-1 font-mono text-[10px] uppercase tracking-[0.2em] text-fg-dim">{group}</h3>
            {list.map((c) => (
              <div key={c.id} className="flex items-center justify-between rounded px-2 py-1 text-xs hover:bg-white/5">
                <span>{c.label}</span>
                <kbd className="rounded border border-line px-1.5 font-mono text-[11px] text-fg-dim">{hotkeyText(c.hotkey!)}</kbd>
              </div>
            ))}
          </section>
        ))}
      </div>
      <div className="border-t border-line/60 px-4 py-2 text-[11px] text-fg-dim" data-terminal-keys>
        In a focused terminal every key goes to the program in it, except these, which stay the workstation's:{' '}
        {PASS_TERMINAL.flatMap((id) => {
          const c = commands.find((x) => x.id === id);
          return c?.hotkey ? [`${c.label} (${hotkeyText(c.hotkey)})`] : [];
        }).concat([`Quit (${hotkeyText('mod+q')})`]).join(' · ')}
        .
      </div>
      <div className="border-t border-line/60 px-4 py-2 text-[11px] text-fg-dim">
        <kbd className="font-mono">{hotkeyText('mod+/')}</kbd> shows this list · <kbd className="font-mono">{hotkeyText('mod+k')}</kbd> opens the command palette
      </div>
    </Overlay>
  );
}
