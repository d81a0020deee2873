// The Skill Library: the codex of skill badges and the skill editor.
import { useState } from 'react';
import { useSkillList } from './lists';
import type { Skill } from '../../lib/db/controlPanel';
import { useSkills } from '../providers';
import { toast } from '../toasts';
import { errorText } from '../errors';
import { enabledServers, useMcpServers } from '../control-panel/mcpServers';
import { buttonClass, dangerButtonClass, inputClass, PageTitle, primaryButtonClass } from '../control-panel/ui';
import { ACCENTS, BUILTIN_TOOLS, grantsOf, hasGrant, newSkill, skillCopy, toggleGrant } from './forge';
import { AccentDots, SkillBadge } from './SkillBadge';

function SkillEditor({ initial, stored, onClose }: { initial: Skill; stored: boolean; onClose: () => void }) {
  const [skill, setSkill] = useState(initial);
  const servers = enabledServers(useMcpServers((s) => s.servers));
  const grants = grantsOf(skill);
  const set = (patch: Partial<Skill>) => setSkill((s) => ({ ...s, ...patch }));
  const toggle = (g: Parameters<typeof toggleGrant>[1]) =>
    set({ tools: [...toggleGrant(grants, g), ...skill.tools.filter((t) => t.kind !== 'builtin' && t.kind !== 'mcp')] });
  const save = () => {
    onClose();
    useSkills.getState().save({ ...skill, name: skill.name.trim() || 'New Skill' }).catch((e) =>
      toast.error('Skill was not saved', { body: errorText(e) }));
  };
  const remove = () => {
    onClose();
    useSkills.getState().remove(skill.id).catch((e) => toast.error('Skill was not deleted', { body: errorText(e) }));
  };
  return (
    <div className="grid gap-3 rounded-xl border border-line/70 bg-black/30 p-4" data-skill-editor>
      <div className="flex items-center gap-4">
        <SkillBadge skill={skill} size={64} />
        <label className="flex-1">
          <span className="mb-1 block text-xs text-fg-dim">Skill name</span>
          <input className={inputClass} aria-label="Skill name" value={skill.name} onChange={(e) => set({ name: e.target.value })} />
        </label>
      </div>
      <AccentDots value={skill.accent} accents={ACCENTS} onChange={(accent) => set({ accent })} />
      <label>
        <span className="mb-1 block text-xs text-fg-dim">Instructions</span>
        <textarea rows={5} className={`${inputClass} font-mono text-xs`} aria-label="Instructions" value={skill.instructions}
          placeholder="Appended to the agent's system prompt when this skill is equipped…" onChange={(e) => set({ instructions: e.target.value })} />
      </label>
      <div>
        <span className="mb-1 block text-xs text-fg-dim">Granted tools</span>
        <div className="grid grid-cols-2 gap-1.5">
          {BUILTIN_TOOLS.map((t) => (
            <label key={t.name} className="flex items-center gap-2 text-sm text-fg">
              <input type="checkbox" checked={hasGrant(grants, { kind: 'builtin', name: t.name })} onChange={() => toggle({ kind: 'builtin', name: t.name })} />
              {t.label}
            </label>
          ))}
          {servers.map((s) => (
            <label key={s.id} className="flex items-center gap-2 text-sm text-fg">
              <input type="checkbox" checked={hasGrant(grants, { kind: 'mcp', server: s.name })} onChange={() => toggle({ kind: 'mcp', server: s.name })} />
              MCP: {s.name}
            </label>
          ))}
        </div>
      </div>
      <div className="flex gap-2">
        {stored && !skill.builtin && <button type="button" className={dangerButtonClass} onClick={remove}>Delete</button>}
        <span className="flex-1" />
        <button type="button" className={buttonClass} onClick={onClose}>Cancel</button>
        <button type="button" className={primaryButtonClass} onClick={save}>Save skill</button>
      </div>
    </div>
  );
}

export function SkillLibraryPage() {
  const skills = useSkillList();
  const [editing, setEditing] = useState<{ skill: Skill; stored: boolean } | null>(null);
  return (
    <div className="grid gap-4" data-skill-library>
      <PageTitle sub="Skills are blocks of instructions with tool grants that agents and app assistants equip.">
        Skill Codex <span className="ml-1 font-mono text-sm text-fg-dim">{skills.length}</span>
      </PageTitle>
      {editing ? (
        <SkillEditor key={editing.skill.id} initial={editing.skill} stored={editing.stored} onClose={() => setEditing(null)} />
      ) : (
        <div>
          <button type="button" className={primaryButtonClass} onClick={() => setEditing({ skill: newSkill(), stored: false })}>Inscribe new skill</button>
        </div>
      )}
      <div className="grid grid-cols-4 gap-3">
        {skills.map((s) => (
          <button key={s.id} type="button" data-skill={s.name}
            title={s.builtin ? 'Built-in — opens a customizable copy' : 'Edit'}
            onClick={() => setEditing(s.builtin ? { skill: skillCopy(s), stored: false } : { skill: s, stored: true })}
            className="flex flex-col items-center gap-1 rounded-xl border border-line/60 bg-black/20 p-3 hover:bg-white/5">
            <SkillBadge skill={s} />
            <span className="text-center text-xs text-fg">{s.name}</span>
            <span className="font-mono text-[9px] uppercase tracking-widest text-fg-dim">{s.builtin ? 'core' : 'custom'}</span>
          </button>
        ))}
      </div>
    </div>
  );
}
