// The Brand panel: the design systems with the active one marked, and their actions — new,
// duplicate, edit, apply to the document as variables, delete, and a brand read from a website.
import { useState } from 'react';
import { canvixBusy } from '../../../lib/busy';
import { nativeCommands } from '../../../lib/commands.generated';
import { ulid } from '../../../lib/ulid';
import { confirmDialog } from '../../../shell/dialogs';
import { errorText } from '../../../shell/errors';
import { toast } from '../../../shell/toasts';
import { docOps, useCanvixDoc } from '../store';
import type { DesignSystem } from '../partner/designSystem';
import { designSystems, useDesignSystems } from '../partner/systemsStore';
import { SystemEditor } from './SystemEditor';
import { brandFromPage } from './fromWebsite';

const FETCH_REASON = 'Wait for Canvix brand extraction to finish before disabling the plugin.';
export const btn = 'inline-flex items-center gap-1 rounded px-1.5 py-0.5 text-xs text-fg-dim hover:bg-white/10 hover:text-fg disabled:opacity-40';

/** The system's colours as document variables (one per colour name); returns how many were set. */
export function applyToDoc(ds: DesignSystem): number {
  let n = 0;
  for (const c of ds.colors) {
    const s = useCanvixDoc.getState();
    const existing = s.variables.find((v) => v.name === c.name);
    if (existing) docOps.setVariableValue(existing.id, s.activeModeId, c.value);
    else docOps.addVariable(c.name, c.value, 'color');
    n++;
  }
  return n;
}

/** A copy with its own id, never shipped. */
export function duplicateOf(ds: DesignSystem, now: number = Date.now()): DesignSystem {
  return { ...structuredClone(ds), id: `ds-${ulid(now)}`, name: `${ds.name} copy`, builtin: false, createdAt: now, updatedAt: now };
}

const saveOrSay = (ds: DesignSystem) =>
  designSystems.save(ds).then(
    () => true,
    (e) => {
      toast.error('Design system not saved', { body: errorText(e) });
      return false;
    },
  );

const CopyIcon = () => (
  <svg aria-hidden width="11" height="11" viewBox="0 0 12 12" fill="none" stroke="currentColor" strokeWidth="1.2">
    <rect x="3.5" y="3.5" width="7" height="7" rx="1.2" />
    <path d="M8.5 3.5V2.2c0-.66-.54-1.2-1.2-1.2H2.2C1.54 1 1 1.54 1 2.2v5.1c0 .66.54 1.2 1.2 1.2h1.3" />
  </svg>
);

export function BrandPanel() {
  const { systems, activeId, loaded } = useDesignSystems();
  const [editing, setEditing] = useState<string | null>(null);
  const [url, setUrl] = useState('');
  const [extracting, setExtracting] = useState(false);

  const editingSystem = editing ? systems.find((d) => d.id === editing) : undefined;
  if (editingSystem) {
    return (
      <SystemEditor
        key={editingSystem.id}
        ds={editingSystem}
        onCancel={() => setEditing(null)}
        onSave={async (next) => {
          if (await saveOrSay(next)) setEditing(null);
        }}
      />
    );
  }

  const create = async () => {
    const now = Date.now();
    const ds: DesignSystem = { id: `ds-${ulid(now)}`, name: `Brand ${systems.length + 1}`, builtin: false, colors: [], typography: [], createdAt: now, updatedAt: now };
    if (await saveOrSay(ds)) setEditing(ds.id);
  };
  const remove = async (ds: DesignSystem) => {
    const ok = await confirmDialog({ title: `Delete "${ds.name}"?`, body: 'This permanently removes the design system.', confirmLabel: 'Delete', danger: true });
    if (!ok) return;
    await designSystems.remove(ds.id).catch((e) => toast.error('Design system not deleted', { body: errorText(e) }));
  };
  const extract = async () => {
    const target = url.trim();
    if (!target || extracting) return;
    setExtracting(true);
    const release = canvixBusy.hold('brand-extraction', FETCH_REASON);
    try {
      const html = await nativeCommands.canvixFetchUrl(target);
      const ds = brandFromPage(html, target);
      await designSystems.save(ds);
      await designSystems.setActive(ds.id);
      toast.success('Brand extracted', { body: `"${ds.name}" is now active` });
      setUrl('');
    } catch (e) {
      toast.error("Couldn't extract brand", { body: errorText(e) });
    } finally {
      release();
      setExtracting(false);
    }
  };

  return (
    <div className="space-y-3 text-sm" data-cx-brand>
      <div className="flex items-center gap-2">
        <span className="font-medium">Design systems</span>
        <span className="text-xs text-fg-dim">{systems.length}</span>
        <button type="button" data-cx-ds-new className="ml-auto rounded bg-sky-500/70 px-2 py-0.5 text-xs text-white hover:bg-sky-500" onClick={() => void create()}>
          New design system
        </button>
      </div>

      <form className="rounded-lg border border-line bg-white/[0.03] p-2" data-cx-brand-website onSubmit={(e) => { e.preventDefault(); void extract(); }}>
        <div className="text-xs font-medium">Brand from a website</div>
        <div className="mt-0.5 text-xs text-fg-dim">Paste a site URL — its colors, fonts, and name become a design system.</div>
        <div className="mt-1.5 flex gap-1">
          <input className="min-w-0 flex-1 rounded bg-black/40 px-2 py-1 text-xs outline-none" value={url} onChange={(e) => setUrl(e.target.value)}
            placeholder="https://example.com" aria-label="Site URL" readOnly={extracting} />
          <button type="submit" className="rounded bg-white/10 px-2 text-xs hover:bg-white/20 disabled:opacity-40" disabled={extracting || !url.trim()}>
            {extracting ? 'Extracting brand…' : 'Extract'}
          </button>
        </div>
      </form>

      {!loaded && <div className="text-xs text-fg-dim">Loading design systems…</div>}
      <ul className="space-y-1.5">
        {systems.map((ds) => {
          const active = ds.id === activeId;
          return (
            <li key={ds.id} data-cx-ds={ds.id} data-active={active || undefined} data-builtin={ds.builtin || undefined}
              className={`rounded-lg border px-2 py-1.5 ${active ? 'border-sky-500/60 bg-sky-500/10' : 'border-line hover:border-white/20'}`}>
              <div className="flex items-center gap-2">
                <button type="button" className="min-w-0 flex-1 truncate text-left font-medium" title={active ? 'Active design system' : 'Make active'}
                  aria-pressed={active} onClick={() => void designSystems.setActive(ds.id)}>
                  {ds.name}
                </button>
                {active && <span className="shrink-0 rounded bg-sky-500/25 px-1 text-[10px] uppercase tracking-wide text-sky-200" data-cx-ds-active>Active</span>}
                {ds.builtin && <span className="shrink-0 text-[10px] uppercase tracking-wide text-fg-dim">Built-in</span>}
              </div>
              {(ds.aesthetic || ds.description) && <div className="mt-0.5 truncate text-xs text-fg-dim" title={ds.description}>{ds.aesthetic ?? ds.description}</div>}
              <div className="mt-1 flex items-center gap-0.5" aria-hidden>
                {ds.colors.slice(0, 9).map((c) => (
                  <span key={c.name} className="h-3.5 w-3.5 rounded-sm border border-white/15" style={{ background: c.value }} title={`${c.name} ${c.value}`} />
                ))}
                {ds.colors.length === 0 && <span className="text-[11px] text-fg-dim">No colours yet</span>}
              </div>
              <div className="mt-1 flex flex-wrap gap-0.5">
                <button type="button" className={btn} onClick={() => void saveOrSay(duplicateOf(ds))}><CopyIcon /> Duplicate</button>
                <button type="button" className={btn} onClick={() => setEditing(ds.id)}>Edit</button>
                <button type="button" className={btn} title="Seed these tokens as document variables" onClick={() => {
                  const n = applyToDoc(ds);
                  toast.success('Brand applied to document', { body: `${n} token(s) → variables` });
                }}><span aria-hidden>◈</span> Apply to doc</button>
                {!ds.builtin && <button type="button" className={`${btn} hover:text-red-300`} onClick={() => void remove(ds)}><span aria-hidden>✕</span> Delete</button>}
              </div>
            </li>
          );
        })}
      </ul>
    </div>
  );
}
