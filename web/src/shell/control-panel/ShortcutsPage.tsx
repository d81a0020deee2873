// The commands that have hotkeys, by group, following the registry live.
import { useSyncExternalStore } from 'react';
import { commandRegistry } from '../commands';
import { hotkeyText, isMacPlatform, shortcutGroups } from './shortcuts';
import { PageTitle } from './ui';

export function ShortcutsPage() {
  const commands = useSyncExternalStore(commandRegistry.subscribe, commandRegistry.list);
  const mac = isMacPlatform();
  return (
    <div data-shortcuts-page>
      <PageTitle sub="Keyboard shortcuts of the desktop and the enabled apps.">Shortcuts</PageTitle>
      <div className="grid gap-4">
        {shortcutGroups(commands).map((g) => (
          <section key={g.group} data-shortcut-group={g.group}>
            <h3 className="mb-1 font-mono text-[11px] uppercase tracking-[0.18em] text-fg-dim">{g.group}</h3>
            <ul className="divide-y divide-line/50 rounded-lg border border-line/70 bg-black/25">
              {g.rows.map((r) => (
                <li key={r.id} className="flex items-center justify-between px-3 py-1.5 text-sm text-fg">
                  <span>{r.label}</span>
                  <kbd className="rounded border border-line px-1.5 font-mono text-[11px] text-fg-dim">{hotkeyText(r.hotkey, mac)}</kbd>
                </li>
              ))}
            </ul>
          </section>
        ))}
      </div>
    </div>
  );
}
