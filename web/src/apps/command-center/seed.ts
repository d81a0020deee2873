// The organisation a first start writes: the Commander (the user), the General who plans and one
// Captain per division, with the channels they talk in.
import type { CCChannelRow, CCProfileRow } from '../../lib/db/commandCenterRecords';

const VAULT_BASE = 'command-center';

const captainCharter = (name: string) =>
  `Head of the ${name} division. Owns its memory vault and skills; works directives itself, serially; reports to the General.`;

const DESIGN_CHARTER =
  'Highly creative front-end design engineer who ships distinctive, fast, accessible interfaces: bold visual ideas, ' +
  'motion and 3D where they earn their place, and performance and accessibility budgets held on every page. ' +
  "The full persona, standards, skills and workflow live in the workspace's AGENTS.md.";

const DESIGN_SKILLS = [
  'web-design-guidelines', 'accessibility', 'wcag-audit', 'web-performance', 'core-web-vitals', 'web-quality-audit',
  'threejs-3d', 'webgl-shaders', 'motion-design', 'scroll-animation', 'generative-art', 'creative-coding', 'design-taste',
  'component-libraries', 'design-systems', 'color-palettes', 'typography', 'frontend-engineering', 'interface-design',
  'responsive-layout', 'llm-wiki',
];

export function seedProfiles(now: number): CCProfileRow[] {
  const row = (p: Omit<CCProfileRow, 'brain_model' | 'created_at' | 'updated_at' | 'avatar_path'>): CCProfileRow => ({
    ...p, brain_model: '', created_at: now, updated_at: now, avatar_path: '',
  });
  const captain = (division: string, name: string, accent: string, position: number) =>
    row({
      id: `cc-prof-cap-${division}`, name: `${name} Captain`, rank: 'captain', division, accent,
      skill_ids_json: JSON.stringify(['llm-wiki']), wiki_root: `${VAULT_BASE}/divisions/${division}/wiki`,
      charter: captainCharter(name), autonomy_level: 1, position,
    });
  return [
    row({
      id: 'cc-prof-commander', name: 'Commander', rank: 'commander', division: '', accent: '#ffc24b', skill_ids_json: '[]',
      wiki_root: '', charter: 'You. Issue missions, approve plans, receive briefings.', autonomy_level: 0, position: 0,
    }),
    row({
      id: 'cc-prof-general', name: 'General', rank: 'general', division: '', accent: '#39ff88',
      skill_ids_json: JSON.stringify(['llm-wiki']), wiki_root: `${VAULT_BASE}/org/wiki`,
      charter:
        'Pure coordinator. Decompose missions into directives, route to divisions, aggregate reports into one briefing for the Commander. Does not do division work.',
      autonomy_level: 1, position: 0,
    }),
    row({
      id: 'cc-prof-cap-design', name: 'PI Designer', rank: 'captain', division: 'design', accent: '#ff3ea5',
      skill_ids_json: JSON.stringify(DESIGN_SKILLS), wiki_root: `${VAULT_BASE}/divisions/design`,
      charter: DESIGN_CHARTER, autonomy_level: 1, position: 0,
    }),
    captain('marketing', 'Marketing', '#e6ff3a', 1),
    captain('research', 'Research', '#b14cff', 2),
    captain('dev', 'Dev', '#00e0ff', 3),
  ];
}

export function seedChannels(now: number): CCChannelRow[] {
  return [
    { id: 'cc-chan-command', kind: 'command', division: '', name: 'command', position: 0, created_at: now },
    { id: 'cc-chan-cross', kind: 'cross', division: '', name: 'cross-division', position: 1, created_at: now },
    ...['design', 'marketing', 'research', 'dev'].map((d, i) => ({
      id: `cc-chan-div-${d}`, kind: 'division', division: d, name: d, position: 2 + i, created_at: now,
    })),
  ];
}
