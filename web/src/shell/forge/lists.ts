// The skills and agents in their stored order, rebuilt only when their store changes.
import { useMemo } from 'react';
import type { AgentPreset, Skill } from '../../lib/db/controlPanel';
import { useAgents, useSkills } from '../providers';

export function useSkillList(): Skill[] {
  const items = useSkills((s) => s.items);
  const order = useSkills((s) => s.order);
  return useMemo(() => order.flatMap((id) => (items[id] ? [items[id]] : [])), [items, order]);
}

export function useAgentList(): AgentPreset[] {
  const items = useAgents((s) => s.items);
  const order = useAgents((s) => s.order);
  return useMemo(() => order.flatMap((id) => (items[id] ? [items[id]] : [])), [items, order]);
}
