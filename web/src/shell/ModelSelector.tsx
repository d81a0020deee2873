// The model selector of every assistant: the default, each enabled provider's models and the
// user's agents; choosing stores the surface's choice. Drawn as a list on the page so that it
// stays inside the window's look and can be read in a screenshot.
import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import type { ModelSurface } from '../lib/state/assistants';
import { useAgents, useModelPrefs, useProviders } from './providers';
import { agentSelection, encodeSelection, normalizeSelection } from './selection';

export const SELECTOR_TITLE = 'Model or agent for this assistant';
export const SELECTOR_BUSY_TITLE = 'Stop the current response before switching models';
export const UNAVAILABLE_ENTRY = 'Choose a model · selection unavailable';

interface Entry {
  value: string;
  label: string;
}
interface Group {
  label: string | null;
  entries: Entry[];
}

const MARGIN = 8;

/**
 * How far left of its button the list starts so that `width` stays inside `visible` (page x): it
 * moves left only as far as it overflows, and never past the visible left edge.
 */
export function listOffset(buttonLeft: number, width: number, visible: { left: number; right: number }): number {
  const overflow = Math.min(0, visible.right - MARGIN - (buttonLeft + width));
  return Math.max(overflow, Math.min(0, visible.left + MARGIN - buttonLeft));
}

// The part of the page that the element's clipping ancestors (a panel, a window) leave visible.
function visibleRange(el: Element): { left: number; right: number } {
  let left = 0;
  let right = document.documentElement.clientWidth;
  for (let p = el.parentElement; p; p = p.parentElement) {
    if (getComputedStyle(p).overflowX === 'visible') continue;
    const r = p.getBoundingClientRect();
    left = Math.max(left, r.left);
    right = Math.min(right, r.right);
  }
  return { left, right };
}

export function ModelSelector({ surface, disabled = false, className = '' }: { surface: ModelSurface; disabled?: boolean; className?: string }) {
  const providers = useProviders((s) => s.providers);
  const items = useAgents((s) => s.items);
  const order = useAgents((s) => s.order);
  // The default surface without a choice of its own runs the built-in default model.
  const stored = useModelPrefs((s) => (surface === 'default' ? s.modelFor('default') : s.models[surface]));
  const setModel = useModelPrefs((s) => s.setModel);
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: PointerEvent) => {
      if (!root.current?.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.stopPropagation();
      setOpen(false);
      root.current?.querySelector<HTMLButtonElement>('button')?.focus();
    };
    window.addEventListener('pointerdown', onDown, true);
    window.addEventListener('keydown', onKey, true);
    return () => {
      window.removeEventListener('pointerdown', onDown, true);
      window.removeEventListener('keydown', onKey, true);
    };
  }, [open]);
  useEffect(() => {
    if (disabled) setOpen(false);
  }, [disabled]);
  // The list is as wide as its longest entry, capped and moved left so that it stays in view;
  // placed before the focus below, so that focusing an entry scrolls no clipping panel.
  useLayoutEffect(() => {
    const el = list.current;
    if (!open || !root.current || !el) return;
    const visible = visibleRange(root.current);
    el.style.maxWidth = `${Math.max(0, visible.right - visible.left - 2 * MARGIN)}px`;
    el.style.left = `${listOffset(root.current.getBoundingClientRect().left, el.offsetWidth, visible)}px`;
  }, [open]);
  // The list opens with the current entry focused; arrows move between entries.
  useEffect(() => {
    if (!open) return;
    const el = root.current?.querySelector<HTMLButtonElement>('[role="listbox"] button[aria-selected="true"], [role="listbox"] button');
    el?.focus();
  }, [open]);
  const onListKey = (e: ReactKeyboardEvent) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    e.preventDefault();
    const all = [...(root.current?.querySelectorAll<HTMLButtonElement>('[role="listbox"] button') ?? [])];
    const i = all.indexOf(document.activeElement as HTMLButtonElement);
    all[(i + (e.key === 'ArrowDown' ? 1 : all.length - 1)) % all.length]?.focus();
  };

  const groups: Group[] = [];
  if (surface !== 'default') groups.push({ label: null, entries: [{ value: '', label: 'Use default AI' }] });
  for (const p of providers.filter((x) => x.enabled)) {
    groups.push({
      label: p.name,
      entries: p.models.map((m) => ({ value: encodeSelection(p.id, m.id), label: typeof m.label === 'string' && m.label ? m.label : m.id })),
    });
  }
  const agents = order.flatMap((id) => (items[id] ? [items[id]] : []));
  if (agents.length) groups.push({ label: 'Your Agents', entries: agents.map((a) => ({ value: agentSelection(a.id), label: a.name })) });

  const current = stored ? normalizeSelection(providers, stored) : '';
  const chosen = groups.flatMap((g) => g.entries.map((e) => ({ ...e, group: g.label }))).find((e) => e.value === current);
  const shown = chosen ? (chosen.group && chosen.value ? `${chosen.label} · ${chosen.group}` : chosen.label) : UNAVAILABLE_ENTRY;

  const choose = (value: string) => {
    setOpen(false);
    if (value !== current) void setModel(surface, value);
  };

  return (
    <div ref={root} className={`relative ${className}`} data-model-selector={surface}>
      <button
        type="button"
        disabled={disabled}
        // Open, its tooltip would lie over the list.
        title={open ? undefined : disabled ? SELECTOR_BUSY_TITLE : SELECTOR_TITLE}
        aria-label={SELECTOR_TITLE}
        aria-haspopup="listbox"
        aria-expanded={open}
        data-model-current={current}
        onClick={() => setOpen((o) => !o)}
        className="flex w-full items-center gap-1.5 rounded-md border border-line bg-black/40 px-2 py-1 text-left font-mono text-[11px] text-fg outline-none hover:border-fg-dim/60 focus-visible:border-accent/70 disabled:cursor-not-allowed disabled:opacity-60"
      >
        <span aria-hidden className="text-fg-dim">◆</span>
        <span className={`min-w-0 flex-1 truncate ${chosen ? '' : 'text-warn'}`}>{shown}</span>
        <span aria-hidden className="text-fg-dim">{open ? '▴' : '▾'}</span>
      </button>
      {open && (
        <div
          ref={list}
          role="listbox"
          aria-label={SELECTOR_TITLE}
          onKeyDown={onListKey}
          className="absolute left-0 top-full z-40 mt-1 max-h-[60vh] w-max min-w-full overflow-y-auto rounded-md border border-line bg-panel/95 p-1 text-[12px] shadow-2xl backdrop-blur"
        >
          {!chosen && (
            <div role="option" aria-selected aria-disabled className="truncate px-2 py-1 text-warn/80" title={current}>
              {UNAVAILABLE_ENTRY}
            </div>
          )}
          {groups.map((g, i) => (
            <div key={g.label ?? `g${i}`} role="group" aria-label={g.label ?? undefined}>
              {g.label && <div className="px-2 pb-0.5 pt-1.5 font-mono text-[10px] uppercase tracking-wider text-fg-dim">{g.label}</div>}
              {g.entries.map((e) => (
                <button
                  key={e.value}
                  type="button"
                  role="option"
                  aria-selected={e.value === current}
                  data-model-option={e.value}
                  onClick={() => choose(e.value)}
                  className={`flex w-full items-center gap-2 rounded px-2 py-1 text-left hover:bg-white/10 ${e.value === current ? 'text-accent' : 'text-fg'}`}
                >
                  <span aria-hidden className="w-3 shrink-0">{e.value === current ? '✓' : ''}</span>
                  <span className="truncate">{e.label}</span>
                </button>
              ))}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
