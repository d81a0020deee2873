// The Brand panel: the design systems with the active one marked, and their actions.
import { useState } from 'react';
import { canvixBusy } from '../../../lib/busy';
import { nativeCommands } from '../../../lib/commands.generated';
import { ulid } from '../../../lib/ulid';
import { errorText } from '../../../shell/errors';
import { toast } from '../../../shell/toasts';
import { docOps, useCanvixDoc } from '../store';
import type { DesignSystem } from '../partner/designSystem';
import { designSystems, useDesignSystems } from '../partner/systemsStore';
import { brandFromPage } from './fromWebsite';

const FETCH_REASON = 'Wait for Canvix brand extraction to finish before disabling the plugin.';
const btn = 'rounded px-1.5 py-0.5 text-xs hover:bg-white/10 disabled:opacity-40';

/** The system's colours as document variables; returns how many were set. */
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

export function BrandPanel() {
  const { systems, activeId } = useDesignSystems();
  const [editing, setEditing] = useState<string | null>(null);
  const [url, setUrl] = useState('');
  const [extracting, setExtracting] = useState(false);
  const save = (ds: DesignSystem) => designSystems.save(ds).catch((e) => toast.error('Design system not saved', { body: errorText(e) }));

  const create = () => {
    const now = Date.now();
    void save({ id: `ds-${ulid()}`, name: `Brand ${systems.length + 1}`, builtin: false, colors: [], typography: [], createdAt: now, updatedAt: now });
  };
  const extract = async () => {
    const target = url.trim();
    if (!target) return;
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
    <div className="space-y-2 text-sm" data-cx-brand>
      <div className="flex items-center gap-1">
        <span className="font-medium">Brand</span>
        <button type="button" className={`${btn} ml-auto`} onClick={create}>New design system</button>
      </div>
      <div className="rounded border border-line p-2">
        <div className="mb-1 text-xs text-fg-dim">Brand from a website</div>
        <div className="text-xs text-fg-dim">Paste a site URL — its colors, fonts, and name become a design system.</div>
        <div className="mt-1 flex gap-1">
          <input className="min-w-0 flex-1 rounded bg-black/40 px-2 py-0.5 text-xs" value={url} onChange={(e) => setUrl(e.target.value)} placeholder="https://" />
          <button type="button" className={btn} disabled={extracting || !url.trim()} onClick={() => void extract()}>{extracting ? 'Extracting brand…' : 'Extract'}</button>
        </div>
      </div>
      {systems.map((ds) => (
        <div key={ds.id} data-cx-ds={ds.id} className={`rounded border px-2 py-1 ${ds.id === activeId ? 'border-sky-500/60 bg-sky-500/10' : 'border-line'}`}>
          <div className="flex items-center gap-1">
            <button type="button" className="truncate text-left" onClick={() => void designSystems.setActive(ds.id)}>
              {ds.id === activeId ? '● ' : ''}{ds.name}
            </button>
            <span className="ml-auto flex shrink-0 gap-0.5">
              {ds.colors.slice(0, 6).map((c) => <span key={c.name} className="h-3 w-3 rounded-sm border border-white/10" style={{ background: c.value }} title={`${c.name} ${c.value}`} />)}
            </span>
          </div>
          <div className="mt-1 flex flex-wrap gap-1">
            <button type="button" className={btn} onClick={() => void save({ ...structuredClone(ds), id: `ds-${ulid()}`, name: `${ds.name} copy`, builtin: false, createdAt: Date.now(), updatedAt: Date.now() })}> Duplicate</button>
            {!ds.builtin && <button type="button" className={btn} onClick={() => setEditing(editing === ds.id ? null : ds.id)}>Edit</button>}
            <button type="button" className={btn} title="Seed these tokens as document variables" onClick={() => {
              const n = applyToDoc(ds);
              toast.success('Brand applied to document', { body: `${n} token(s) → variables` });
            }}> Apply to doc</button>
            {!ds.builtin && <button type="button" className={btn} onClick={() => void designSystems.remove(ds.id)}>Delete</button>}
          </div>
          {editing === ds.id && <Editor ds={ds} onSave={(next) => void save({ ...next, updatedAt: Date.now() })} />}
        </div>
      ))}
    </div>
  );
}

function Editor({ ds, onSave }: { ds: DesignSystem; onSave: (ds: DesignSystem) => void }) {
  const [name, setName] = useState(ds.name);
  const [colors, setColors] = useState(ds.colors.map((c) => `${c.name} ${c.value}`).join('\n'));
  const [voice, setVoice] = useState(ds.voice ?? '');
  const field = 'w-full rounded bg-black/40 px-2 py-0.5 text-xs';
  return (
    <div className="mt-2 space-y-1">
      <input className={field} value={name} onChange={(e) => setName(e.target.value)} aria-label="Name" />
      <textarea className={field} rows={4} value={colors} onChange={(e) => setColors(e.target.value)} aria-label="Colours (name value per line)" />
      <input className={field} value={voice} onChange={(e) => setVoice(e.target.value)} aria-label="Voice" placeholder="Voice & tone" />
      <button type="button" className={btn} disabled={!name.trim()} onClick={() => onSave({
        ...ds,
        name: name.trim(),
        voice: voice.trim() || undefined,
        colors: colors.split('\n').map((l) => l.trim().split(/\s+/)).filter((p) => p.length >= 2).map(([n, ...v]) => ({ name: n, value: v.join(' ') })),
      })}>Save</button>
    </div>
  );
}
