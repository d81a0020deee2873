// The Agent Forge: a draft agent with its models, portrait, equipped skills and the saved agents.
import { useState } from 'react';
import { useAgentList, useSkillList } from './lists';
import { create } from 'zustand';
import type { AgentPreset } from '../../lib/db/controlPanel';
import { invoke } from '../../lib/transport';
import { assetUrl } from '../../lib/assetUrl';
import { useAgents, useModelPrefs, useProviders } from '../providers';
import { normalizeSelection } from '../selection';
import { toast } from '../toasts';
import { errorText } from '../errors';
import { buttonClass, dangerButtonClass, inputClass, PageTitle, primaryButtonClass } from '../control-panel/ui';
import { ACCENTS, accentCss, agentProblem, choiceLabel, draftBrain, modelChoices, newDraft, summaryLine } from './forge';
import { AccentDots, SkillBadge } from './SkillBadge';


function freshDraft(): AgentPreset {
  const choice = useModelPrefs.getState().modelFor('default');
  return newDraft(draftBrain(choice, (id) => useAgents.getState().get(id)));
}

interface DraftState {
  draft: AgentPreset | null;
  /** Counts edits, so a save can tell whether the draft changed while it ran. */
  version: number;
  saving: boolean;
}

const useDraft = create<DraftState>(() => ({ draft: null, version: 0, saving: false }));

const edit = (patch: Partial<AgentPreset>) =>
  useDraft.setState((s) => ({ draft: { ...(s.draft ?? freshDraft()), ...patch }, version: s.version + 1 }));

async function forge(): Promise<void> {
  const { draft, version, saving } = useDraft.getState();
  if (!draft || saving) return;
  const problem = agentProblem(draft, useProviders.getState().providers);
  if (problem) {
    toast.error('Agent was not saved', { body: problem });
    return;
  }
  useDraft.setState({ saving: true });
  try {
    await useAgents.getState().save({ ...draft, name: draft.name.trim() });
    if (useDraft.getState().version === version) useDraft.setState((s) => ({ draft: freshDraft(), version: s.version + 1 }));
  } catch (e) {
    toast.error('Agent was not saved', { body: errorText(e) });
  } finally {
    useDraft.setState({ saving: false });
  }
}

async function choosePortrait(): Promise<void> {
  try {
    const picked = await invoke<string | string[] | null>('plugin:dialog|open', {
      multiple: false, directory: false, title: 'Choose a portrait',
      filters: [{ name: 'Images', extensions: ['png', 'jpg', 'jpeg', 'webp', 'gif'] }],
    });
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (path) edit({ avatarUrl: assetUrl(path), avatarAssetId: null });
  } catch (e) {
    toast.error("Couldn't choose a portrait", { body: errorText(e) });
  }
}

// Corners of the portrait hexagon (percent of the box), clockwise from the top.
const CORNERS = [[50, 0], [93, 25], [93, 75], [50, 100], [7, 75], [7, 25]];

export function AgentForgePage() {
  const stored = useDraft((s) => s.draft);
  const saving = useDraft((s) => s.saving);
  const providers = useProviders((s) => s.providers);
  const skills = useSkillList();
  const agents = useAgentList();
  const [initial] = useState(freshDraft);
  const draft = stored ?? initial;
  const choices = modelChoices(providers);
  const brain = normalizeSelection(providers, draft.brainModel);
  const action = draft.actionModel ? normalizeSelection(providers, draft.actionModel) : '';
  const equipped = draft.skillIds.flatMap((id) => skills.find((s) => s.id === id) ?? []);
  const toggleSkill = (id: string) =>
    edit({ skillIds: draft.skillIds.includes(id) ? draft.skillIds.filter((x) => x !== id) : [...draft.skillIds, id] });
  const remove = (id: string) =>
    useAgents.getState().remove(id).catch((e) => toast.error('Agent was not deleted', { body: errorText(e) }));

  const modelSelect = (label: string, value: string, onChange: (v: string) => void, first?: [string, string]) => (
    <label className="block">
      <span className="mb-1 block text-xs text-fg-dim">{label}</span>
      <select className={`${inputClass} text-xs`} aria-label={label} value={value} onChange={(e) => onChange(e.target.value)}
        title={choices.find((c) => c.value === value)?.label ?? first?.[1] ?? value}>
        {first && <option value={first[0]}>{first[1]}</option>}
        {!first && !choices.some((c) => c.value === value) && <option value={value}>{value || '—'}</option>}
        {first && value && !choices.some((c) => c.value === value) && <option value={value}>{value}</option>}
        {choices.map((c) => <option key={c.value} value={c.value}>{c.label}</option>)}
      </select>
    </label>
  );

  return (
    <div className="grid gap-4" data-agent-forge>
      <PageTitle sub="An agent is a persona with a brain model, an optional action model that runs the brain's plan, and equipped skills.">Agent Forge</PageTitle>
      <div className="grid grid-cols-[minmax(240px,1fr)_minmax(180px,1fr)_290px] gap-4">
        <section className="rounded-xl border border-line/70 bg-black/25 p-3">
          <h3 className="mb-2 font-mono text-[11px] uppercase tracking-[0.18em] text-fg-dim">Equipment</h3>
          <div className="grid gap-3">
            {modelSelect('Brain · thinks', brain, (v) => edit({ brainModel: v }))}
            {modelSelect('Action · runs the plan', action, (v) => edit({ actionModel: v }), ['', 'same as brain'])}
          </div>
        </section>

        <section className="flex flex-col items-center gap-2 rounded-xl border border-line/70 bg-black/25 p-4">
          <div className="relative h-40 w-40">
            {/* The hexagon is cut inside the button, so that the button's own focus ring stays whole. */}
            <button type="button" onClick={() => void choosePortrait()} title="Choose a portrait" aria-label="Choose a portrait"
              className="absolute inset-3 flex rounded-lg font-mono text-[10px] tracking-widest text-fg-dim focus-visible:text-fg" data-portrait>
              <span className="flex h-full w-full items-center justify-center overflow-hidden"
                style={{ clipPath: 'polygon(50% 0, 100% 25%, 100% 75%, 50% 100%, 0 75%, 0 25%)', background: accentCss(draft.accent, 0.18) }}>
                {draft.avatarUrl ? <img src={draft.avatarUrl} alt="" className="h-full w-full object-cover" /> : 'ADD IMAGE'}
              </span>
            </button>
            {equipped.slice(0, 6).map((s, i) => (
              <button key={s.id} type="button" title={`${s.name} — unequip`} onClick={() => toggleSkill(s.id)}
                className="absolute -translate-x-1/2 -translate-y-1/2" style={{ left: `${CORNERS[i][0]}%`, top: `${CORNERS[i][1]}%` }}>
                <SkillBadge skill={s} size={30} />
              </button>
            ))}
          </div>
          <input className={`${inputClass} text-center`} aria-label="Agent name" value={draft.name} onChange={(e) => edit({ name: e.target.value })} />
          <input className={`${inputClass} text-center text-xs`} aria-label="Role" placeholder="class / title" value={draft.role}
            onChange={(e) => edit({ role: e.target.value })} />
          <AccentDots value={draft.accent} accents={ACCENTS} onChange={(accent) => edit({ accent })} />
          <span className="font-mono text-[10px] uppercase tracking-widest text-fg-dim">Equipped {equipped.length}</span>
        </section>

        <section className="rounded-xl border border-line/70 bg-black/25 p-3">
          <h3 className="font-mono text-[11px] uppercase tracking-[0.18em] text-fg-dim">Skill Inventory {skills.length}</h3>
          <p className="my-2 text-[11px] text-fg-dim">Skills grant tool access. No grants means chat-only. Shell access can modify files and run programs.</p>
          <ul className="grid max-h-64 gap-1 overflow-y-auto">
            {skills.map((s) => {
              const on = draft.skillIds.includes(s.id);
              return (
                <li key={s.id} className="flex items-center gap-2 text-xs text-fg">
                  <SkillBadge skill={s} size={22} />
                  <span className="min-w-0 flex-1 truncate">{s.name}</span>
                  <span className="shrink-0 font-mono text-[9px] uppercase text-fg-dim">{on ? 'equipped' : s.builtin ? 'core' : 'custom'}</span>
                  <button type="button" className={`${buttonClass} shrink-0`} onClick={() => toggleSkill(s.id)}>{on ? 'Unequip' : 'Equip'}</button>
                </li>
              );
            })}
          </ul>
        </section>
      </div>

      <div className="flex items-center gap-3 rounded-xl border border-line/70 bg-black/30 px-4 py-2" data-forge-summary>
        <span className="min-w-0 flex-1 truncate font-mono text-xs text-fg-dim">{summaryLine(draft, choices, providers)}</span>
        <button type="button" className={primaryButtonClass} disabled={saving} onClick={() => {
          if (!stored) useDraft.setState({ draft });
          void forge();
        }}>{saving ? 'Saving…' : 'Forge Agent'}</button>
      </div>

      <section>
        <h3 className="mb-2 font-mono text-[11px] uppercase tracking-[0.18em] text-fg-dim">Your Agents {agents.length}</h3>
        <ul className="grid gap-1.5">
          {agents.map((a) => (
            <li key={a.id} className="flex items-center gap-3 rounded-lg border border-line/60 bg-black/20 px-3 py-1.5 text-sm" data-agent={a.name}>
              <span className="h-2.5 w-2.5 rounded-full" style={{ background: accentCss(a.accent) }} />
              <span className="text-fg">{a.name}</span>
              <span className="min-w-0 flex-1 truncate text-xs text-fg-dim">{a.role || '—'} · {choiceLabel(a.brainModel, choices, providers)}</span>
              <button type="button" className={buttonClass} onClick={() => useDraft.setState((s) => ({ draft: { ...a }, version: s.version + 1 }))}>Edit</button>
              <button type="button" className={dangerButtonClass} onClick={() => void remove(a.id)}>Delete</button>
            </li>
          ))}
        </ul>
      </section>
    </div>
  );
}
