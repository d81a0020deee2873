// The model and voice selects of Scanlark's scan bars (Repos and Websites). The model options are
// grouped by enabled provider; a stored choice that no option matches stays visible as the first
// option until another is chosen.
import type { Provider } from '../../../lib/db/controlPanel';
import { useScanlarkPrefs } from '../../../lib/state/scanlarkPrefs';
import { useProviders } from '../../../shell/providers';
import { encodeSelection, normalizeSelection } from '../../../shell/selection';
import { VOICES } from './catalogue';

export const UNAVAILABLE_OPTION = 'Unavailable selection — choose a model';
const WEBSITE_KINDS = ['anthropic', 'codex_cli'];

export interface ModelOptions {
  groups: { label: string; options: { value: string; label: string }[] }[];
  /** The value the select shows. */
  value: string;
  unavailable: boolean;
}

export function modelOptions(providers: Provider[], stored: string, websiteAgent: boolean): ModelOptions {
  const offered = providers.filter((p) => p.enabled && p.models.length > 0 && (!websiteAgent || WEBSITE_KINDS.includes(p.kind)));
  const groups = offered.map((p) => ({
    label: p.name,
    options: p.models.map((m) => ({ value: encodeSelection(p.id, m.id), label: typeof m.label === 'string' && m.label ? m.label : m.id })),
  }));
  const all = new Set(groups.flatMap((g) => g.options.map((o) => o.value)));
  const normal = normalizeSelection(offered, stored);
  const value = all.has(normal) ? normal : stored;
  return { groups, value, unavailable: !all.has(value) };
}

const selectClass = 'rounded border border-line bg-black/30 px-2 py-1.5 text-xs text-fg outline-none focus:border-ok';

export function ModelSelect({ websiteAgent = false }: { websiteAgent?: boolean }) {
  const providers = useProviders((s) => s.providers);
  const stored = useScanlarkPrefs((s) => s.model.default_model);
  const setDefault = useScanlarkPrefs((s) => s.setDefaultModel);
  const { groups, value, unavailable } = modelOptions(providers, stored, websiteAgent);
  return (
    <select title={websiteAgent ? 'Website clone agent model' : 'Model'} aria-label={websiteAgent ? 'Website clone agent model' : 'Model'}
      value={value} onChange={(e) => void setDefault(e.target.value)} className={`${selectClass} max-w-[190px]`} data-scanlark-model>
      {unavailable && <option value={value}>{UNAVAILABLE_OPTION}</option>}
      {groups.map((g) => (
        <optgroup key={g.label} label={g.label}>
          {g.options.map((o) => <option key={o.value} value={o.value}>{o.label}</option>)}
        </optgroup>
      ))}
    </select>
  );
}

export function ToneSelect() {
  const tone = useScanlarkPrefs((s) => s.tone);
  const setTone = useScanlarkPrefs((s) => s.setTone);
  return (
    <select title="Tone" aria-label="Tone" value={tone} onChange={(e) => void setTone(e.target.value)} className={selectClass} data-scanlark-tone>
      {VOICES.map((v) => <option key={v.key} value={v.key}>{v.label}</option>)}
    </select>
  );
}
