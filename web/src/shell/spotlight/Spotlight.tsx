// The Spotlight: one search box over apps, projects, the archive, recent activity, commands and
// the open project's files.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { appRegistry } from '../appRegistry';
import { commandRegistry } from '../commands';
import { useWindows } from '../windows';
import { rememberFocus } from '../focusManager';
import { parseQuery, sections, spotlightList, type SpotlightItem } from './items';
import { activityItems, appItems, archiveItems, commandItems, fileItems, projectItems } from './sources';

export const ARCHIVE_DELAY_MS = 120;

function useLoaded<T>(open: boolean, load: () => Promise<T[]>): T[] {
  const [items, setItems] = useState<T[]>([]);
  useEffect(() => {
    if (!open) return;
    let live = true;
    load().then((v) => live && setItems(v), () => live && setItems([]));
    return () => {
      live = false;
    };
    // The sources are read again at every opening.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);
  return items;
}

export function Spotlight() {
  const open = useWindows((s) => s.spotlightOpen);
  if (!open) return null;
  return <SpotlightPanel />;
}

function SpotlightPanel() {
  const close = () => useWindows.getState().closeSpotlight();
  const apps = useSyncExternalStore(appRegistry.subscribe, appRegistry.list);
  const commandList = useSyncExternalStore(commandRegistry.subscribe, commandRegistry.list);
  const [query, setQuery] = useState('');
  const [selected, setSelected] = useState(0);
  const [archive, setArchive] = useState<SpotlightItem[]>([]);
  const input = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLDivElement>(null);

  const projects = useLoaded(true, projectItems);
  const activity = useLoaded(true, activityItems);
  const files = useLoaded(true, fileItems);

  // The keyboard moves to the field as soon as it is drawn: keys typed right after the shortcut
  // (a focused terminal or editor keeps them otherwise) belong to the search. Once more on the next
  // frame, in case the element that opened it takes the focus back.
  // What had the keys gets them back when the Spotlight closes, unless what it ran took them.
  useLayoutEffect(() => rememberFocus(), []);
  useLayoutEffect(() => {
    input.current?.focus();
    const id = requestAnimationFrame(() => input.current?.focus());
    return () => cancelAnimationFrame(id);
  }, []);

  const { commandMode, text } = parseQuery(query);
  const archivesOn = apps.some((a) => a.id === 'archives');
  useEffect(() => {
    setArchive([]);
    if (!archivesOn || commandMode || !text) return;
    let live = true;
    const timer = setTimeout(() => {
      archiveItems(text).then((v) => live && setArchive(v));
    }, ARCHIVE_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [archivesOn, commandMode, text]);

  // Any change of the search text or the mode selects the first item.
  useEffect(() => setSelected(0), [commandMode, text]);

  const items = useMemo(
    () =>
      spotlightList(
        { apps: appItems(), projects, archive, activity, commands: commandItems(), files },
        query,
      ),
    // apps and commandList stand for the registries the item builders read.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [apps, commandList, projects, archive, activity, files, query],
  );
  const index = Math.min(selected, Math.max(0, items.length - 1));

  useEffect(() => {
    list.current?.querySelector<HTMLElement>(`[data-index="${index}"]`)?.scrollIntoView({ block: 'nearest' });
  }, [index]);

  const run = (item: SpotlightItem | undefined) => {
    if (!item) return;
    close();
    Promise.resolve()
      .then(() => item.run())
      .catch((e) => console.error('[vorne] spotlight run failed', item.id, e));
  };

  const onKey = (e: React.KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      close();
    } else if (e.key === 'ArrowDown') {
      e.preventDefault();
      setSelected(Math.min(index + 1, items.length - 1));
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      setSelected(Math.max(index - 1, 0));
    } else if (e.key === 'Enter') {
      if (e.nativeEvent.isComposing) return;
      e.preventDefault();
      run(items[index]);
    }
  };

  return (
    <div className="fixed inset-0 z-[2400] flex justify-center bg-black/40 pt-[14vh] backdrop-blur-sm" data-spotlight
      onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <div role="dialog" aria-modal="true" aria-label="Spotlight" onKeyDown={onKey}
        className="flex h-fit max-h-[62vh] w-[640px] flex-col overflow-hidden rounded-2xl border border-line/80 bg-panel/90 shadow-2xl backdrop-blur-xl">
        <div className="flex items-center gap-3 border-b border-line/70 px-4 py-3">
          <span aria-hidden className="text-lg text-accent">⌕</span>
          <input ref={input} value={query} onChange={(e) => setQuery(e.target.value)} spellCheck={false}
            placeholder={commandMode ? 'Search commands…' : 'Search apps, files, commands…'}
            aria-label="Spotlight search" data-spotlight-input
            className="flex-1 bg-transparent text-base text-fg outline-none placeholder:text-fg-dim" />
        </div>
        <div ref={list} className="min-h-0 flex-1 overflow-y-auto p-2" role="listbox" aria-label="Results">
          {items.length === 0 && <div className="px-3 py-6 text-center text-sm text-fg-dim" data-spotlight-empty>No results.</div>}
          {sections(items).map((s) => (
            <div key={`${s.title}-${s.start}`} data-spotlight-section={s.title}>
              <div className="px-3 pb-1 pt-2 font-mono text-[10px] uppercase tracking-[0.18em] text-fg-dim">{s.title}</div>
              {s.items.map((item, k) => {
                const i = s.start + k;
                const on = i === index;
                return (
                  <div key={item.id} role="option" aria-selected={on} data-index={i} data-spotlight-item={item.id}
                    onMouseMove={() => i !== index && setSelected(i)}
                    onClick={() => run(item)}
                    className={`flex cursor-pointer items-center gap-3 rounded-lg px-3 py-1.5 text-sm ${on ? 'bg-accent/15 text-fg' : 'text-fg/90'}`}>
                    <span className="min-w-0 shrink truncate">{item.label}</span>
                    {item.hint && <span className="min-w-0 flex-1 truncate text-xs text-fg-dim">{item.hint}</span>}
                    {!item.hint && <span className="flex-1" />}
                    {item.hotkey && <kbd className="shrink-0 rounded border border-line px-1.5 font-mono text-[10px] text-fg-dim">{item.hotkey}</kbd>}
                  </div>
                );
              })}
            </div>
          ))}
        </div>
        <div className="flex items-center justify-between border-t border-line/70 px-4 py-1.5 font-mono text-[10px] text-fg-dim">
          <span>↑↓ nav · ↵ open · esc close</span>
          <span className="flex items-center gap-1.5"><span className="h-1.5 w-1.5 rounded-full bg-ok" />claude · listening</span>
        </div>
      </div>
    </div>
  );
}
