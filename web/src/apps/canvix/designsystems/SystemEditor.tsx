// The editor of one design system: name, colours (hex or rgba text), fonts, type scale, spacing,
// radii, voice and principles. Save checks every field first and says which one is wrong.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { confirmDialog } from '../../../shell/dialogs';
import type { DesignSystem } from '../partner/designSystem';
import { applyDraft, draftOf, isColorText, type ColorRow, type Draft, type TypeRow } from './draft';

const field = 'min-w-0 rounded bg-black/40 px-2 py-1 text-xs outline-none focus:ring-1 focus:ring-sky-500/60';
const small = 'rounded px-1.5 py-0.5 text-xs text-fg-dim hover:bg-white/10 hover:text-fg';

// The open editor's leave check, so closing the panel around it asks as its back arrow does.
let openEditorLeave: (() => Promise<boolean>) | null = null;
/** True when no editor is open, its edits are saved, or the user chose to discard them. */
export const mayLeaveSystemEditor = (): Promise<boolean> => (openEditorLeave ? openEditorLeave() : Promise.resolve(true));

function Section({ title, children, action }: { title: string; children: ReactNode; action?: ReactNode }) {
  return (
    <section className="space-y-1">
      <div className="flex items-center">
        <h4 className="text-[11px] font-medium uppercase tracking-wide text-fg-dim">{title}</h4>
        <span className="ml-auto">{action}</span>
      </div>
      {children}
    </section>
  );
}

export function SystemEditor({ ds, onSave, onCancel }: { ds: DesignSystem; onSave: (ds: DesignSystem) => void | Promise<void>; onCancel: () => void }) {
  const [d, setD] = useState<Draft>(() => draftOf(ds));
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const patch = (p: Partial<Draft>) => {
    setD((x) => ({ ...x, ...p }));
    setError(null);
  };
  const setColor = (i: number, p: Partial<ColorRow>) => patch({ colors: d.colors.map((c, j) => (j === i ? { ...c, ...p } : c)) });
  const setType = (i: number, p: Partial<TypeRow>) => patch({ typography: d.typography.map((t, j) => (j === i ? { ...t, ...p } : t)) });

  // Leaving with unsaved edits asks first; nothing typed is dropped silently.
  const mayLeave = async () => {
    const dirty = JSON.stringify(d) !== JSON.stringify(draftOf(ds));
    return !dirty || confirmDialog({ title: 'Discard unsaved changes?', body: `Your edits to ${ds.name} are not saved.`, confirmLabel: 'Discard', cancelLabel: 'Keep editing', danger: true });
  };
  const leave = async () => {
    if (await mayLeave()) onCancel();
  };
  const latest = useRef(mayLeave);
  latest.current = mayLeave;
  useEffect(() => {
    const check = () => latest.current();
    openEditorLeave = check;
    return () => {
      if (openEditorLeave === check) openEditorLeave = null;
    };
  }, []);

  const save = async () => {
    const r = applyDraft(ds, d);
    if ('error' in r) return setError(r.error);
    setSaving(true);
    try {
      await onSave(r.ok);
    } finally {
      setSaving(false);
    }
  };

  return (
    <form className="space-y-3 text-sm" data-cx-ds-editor={ds.id}
      onSubmit={(e) => { e.preventDefault(); void save(); }}
      onKeyDown={(e) => { if (e.key === 'Escape') { e.stopPropagation(); void leave(); } }}>
      <div className="flex items-center gap-2">
        <button type="button" className={small} onClick={() => void leave()} title="Back to the list">‹</button>
        <span className="truncate font-medium">Edit design system</span>
      </div>

      <label className="block space-y-1">
        <span className="text-[11px] font-medium uppercase tracking-wide text-fg-dim">Name</span>
        <input className={`${field} w-full text-sm`} value={d.name} onChange={(e) => patch({ name: e.target.value })} aria-label="Name" autoFocus />
      </label>

      <Section title="Colours" action={<button type="button" className={small} onClick={() => patch({ colors: [...d.colors, { name: '', value: '', role: '', usage: '' }] })}>+ Colour</button>}>
        {d.colors.length === 0 && <div className="text-xs text-fg-dim">No colours yet.</div>}
        {d.colors.map((c, i) => {
          const ok = isColorText(c.value);
          // Every role field is as wide as the longest role ("primary accent"), so the column stays
          // straight; the value field takes the rest and never less than a hex colour needs.
          const roleSize = Math.max(8, ...d.colors.map((x) => x.role.length + 1));
          return (
            <div key={i} className="flex items-center gap-1" data-cx-ds-color={i}>
              <span className="h-5 w-5 shrink-0 rounded border border-white/15" style={{ background: ok ? c.value : 'transparent' }} aria-hidden />
              <input className={`${field} w-[24%]`} value={c.name} onChange={(e) => setColor(i, { name: e.target.value })} placeholder="name" aria-label={`Colour ${i + 1} name`} />
              <input className={`${field} min-w-[5.5rem] flex-1 font-mono ${c.value.trim() && !ok ? 'ring-1 ring-red-500/70' : ''}`} value={c.value}
                onChange={(e) => setColor(i, { value: e.target.value })} placeholder="#00e0ff or rgba(…)" aria-label={`Colour ${i + 1} value`} />
              <input className={`${field} w-auto`} size={roleSize} value={c.role} onChange={(e) => setColor(i, { role: e.target.value })} placeholder="role" aria-label={`Colour ${i + 1} role`} />
              <button type="button" className={small} title="Remove colour" onClick={() => patch({ colors: d.colors.filter((_, j) => j !== i) })}>✕</button>
            </div>
          );
        })}
      </Section>

      <Section title="Fonts">
        <div className="grid grid-cols-3 gap-1">
          {(['display', 'body', 'mono'] as const).map((k) => (
            <input key={k} className={field} value={d.fonts[k]} onChange={(e) => patch({ fonts: { ...d.fonts, [k]: e.target.value } })} placeholder={k} aria-label={`${k[0].toUpperCase()}${k.slice(1)} font`} />
          ))}
        </div>
      </Section>

      <Section title="Type scale" action={<button type="button" className={small} onClick={() => patch({ typography: [...d.typography, { role: '', size: '', weight: '', lineHeight: '', tracking: '' }] })}>+ Role</button>}>
        {d.typography.length > 0 && (
          <div className="grid grid-cols-[1.4fr_1fr_1fr_1fr_1fr_auto] gap-1 text-[10px] text-fg-dim">
            <span>role</span><span>size</span><span>weight</span><span>line</span><span>tracking</span><span />
          </div>
        )}
        {d.typography.map((t, i) => (
          <div key={i} className="grid grid-cols-[1.4fr_1fr_1fr_1fr_1fr_auto] gap-1" data-cx-ds-type={i}>
            <input className={field} value={t.role} onChange={(e) => setType(i, { role: e.target.value })} aria-label={`Type ${i + 1} role`} />
            {(['size', 'weight', 'lineHeight', 'tracking'] as const).map((k) => (
              <input key={k} className={field} inputMode="decimal" value={t[k]} onChange={(e) => setType(i, { [k]: e.target.value })} aria-label={`Type ${i + 1} ${k}`} />
            ))}
            <button type="button" className={small} title="Remove role" onClick={() => patch({ typography: d.typography.filter((_, j) => j !== i) })}>✕</button>
          </div>
        ))}
      </Section>

      <div className="grid grid-cols-2 gap-2">
        <Section title="Spacing">
          <input className={`${field} w-full`} value={d.spacing} onChange={(e) => patch({ spacing: e.target.value })} placeholder="4, 8, 12, 16, 24" aria-label="Spacing" />
        </Section>
        <Section title="Radii">
          <input className={`${field} w-full`} value={d.radii} onChange={(e) => patch({ radii: e.target.value })} placeholder="6, 10, 16" aria-label="Radii" />
        </Section>
      </div>

      <Section title="Voice">
        <textarea className={`${field} w-full resize-y`} rows={2} value={d.voice} onChange={(e) => patch({ voice: e.target.value })} placeholder="Voice & tone" aria-label="Voice" />
      </Section>

      <Section title="Principles">
        <textarea className={`${field} w-full resize-y`} rows={3} value={d.principles} onChange={(e) => patch({ principles: e.target.value })} placeholder="One principle per line" aria-label="Principles" />
      </Section>

      {error && <div role="alert" className="rounded border border-red-500/40 bg-red-500/10 px-2 py-1 text-xs text-red-300" data-cx-ds-error>{error}</div>}
      <div className="flex justify-end gap-1">
        <button type="button" className="rounded px-2 py-1 text-xs hover:bg-white/10" onClick={onCancel}>Cancel</button>
        <button type="submit" className="rounded bg-sky-500/70 px-3 py-1 text-xs text-white hover:bg-sky-500 disabled:opacity-40" disabled={saving}>Save</button>
      </div>
    </form>
  );
}
