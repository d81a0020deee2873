// The model selector of every assistant: the default, each enabled provider's models and the
// user's agents; choosing stores the surface's choice.
import type { ModelSurface } from '../lib/state/assistants';
import { useAgents, useModelPrefs, useProviders } from './providers';
import { agentSelection, encodeSelection, normalizeSelection } from './selection';

export const SELECTOR_TITLE = 'Model or agent for this assistant';
export const SELECTOR_BUSY_TITLE = 'Stop the current response before switching models';

export function ModelSelector({ surface, disabled = false, className = '' }: { surface: ModelSurface; disabled?: boolean; className?: string }) {
  const providers = useProviders((s) => s.providers);
  const items = useAgents((s) => s.items);
  const order = useAgents((s) => s.order);
  const agents = order.flatMap((id) => (items[id] ? [items[id]] : []));
  const stored = useModelPrefs((s) => s.models[surface]);
  const setModel = useModelPrefs((s) => s.setModel);
  const enabled = providers.filter((p) => p.enabled);
  const current = stored ? normalizeSelection(providers, stored) : '';
  const values = new Set<string>([
    ...(surface === 'default' ? [] : ['']),
    ...enabled.flatMap((p) => p.models.map((m) => encodeSelection(p.id, m.id))),
    ...agents.map((a) => agentSelection(a.id)),
  ]);
  const unavailable = !values.has(current);
  return (
    <select
      value={current}
      disabled={disabled}
      title={disabled ? SELECTOR_BUSY_TITLE : SELECTOR_TITLE}
      aria-label={SELECTOR_TITLE}
      data-model-selector={surface}
      onChange={(e) => void setModel(surface, e.target.value)}
      className={`max-w-full truncate rounded-md border border-line bg-black/40 px-2 py-1 font-mono text-[11px] text-fg outline-none focus:border-accent/60 disabled:opacity-60 ${className}`}
    >
      {surface !== 'default' && <option value="">Use default AI</option>}
      {unavailable && (
        <option value={current} disabled>
          Choose a model · selection unavailable
        </option>
      )}
      {enabled.map((p) => (
        <optgroup key={p.id} label={p.name}>
          {p.models.map((m) => (
            <option key={m.id} value={encodeSelection(p.id, m.id)}>
              {typeof m.label === 'string' && m.label ? m.label : m.id}
            </option>
          ))}
        </optgroup>
      ))}
      {agents.length > 0 && (
        <optgroup label="Your Agents">
          {agents.map((a) => (
            <option key={a.id} value={agentSelection(a.id)}>
              {a.name}
            </option>
          ))}
        </optgroup>
      )}
    </select>
  );
}
