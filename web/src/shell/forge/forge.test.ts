import { describe, expect, it } from 'vitest';
import type { AgentPreset, Provider, Skill } from '../../lib/db/controlPanel';
import {
  accentRgb, agentProblem, draftBrain, fnv1a, modelChoices, newDraft, sigilIndex, skillCopy, summaryLine, toggleGrant, AGENT_INVALID,
} from './forge';

const provider = (id: string, enabled: boolean, models: string[]): Provider => ({
  id, name: id.toUpperCase(), kind: 'openai_compat', baseUrl: '', keyRef: '', enabled, builtin: false,
  models: models.map((m) => ({ id: m, label: `${m}!` })),
});
const providers = [provider('on', true, ['m1', 'm2']), provider('off', false, ['m3'])];

describe('skills', () => {
  it('hash with 32-bit FNV-1a and pick one of 18 sigils by id, then name, then "x"', () => {
    expect([fnv1a(''), fnv1a('a'), fnv1a('foobar')]).toEqual([0x811c9dc5, 0xe40c292c, 0xbf9cf968]);
    expect(sigilIndex({ id: 'a', name: 'zzz' })).toBe(0xe40c292c % 18);
    expect(sigilIndex({ id: '', name: 'a' })).toBe(0xe40c292c % 18);
    expect(sigilIndex({ id: '', name: '' })).toBe(fnv1a('x') % 18);
  });

  it.each([
    ['#00e0ff', [0, 224, 255]],
    ['#FFF', [177, 76, 255]],
    ['red', [177, 76, 255]],
  ])('accent %s is drawn as %j', (a, rgb) => expect(accentRgb(a)).toEqual(rgb));

  it('copies a built-in skill as a new custom one and toggles grants by kind and name', () => {
    const s: Skill = { id: 'builtin:web', name: 'Web Research', icon: '', accent: '#00e0ff', instructions: 'i', builtin: true, tools: [{ kind: 'builtin', name: 'WebSearch' }] };
    const c = skillCopy(s, 'NEW');
    expect(c).toMatchObject({ id: 'NEW', name: 'Web Research (copy)', builtin: false, instructions: 'i' });
    expect(c.tools).not.toBe(s.tools);
    const g = toggleGrant([{ kind: 'mcp', server: 'Read' }], { kind: 'builtin', name: 'Read' });
    expect(g).toHaveLength(2);
    expect(toggleGrant(g, { kind: 'mcp', server: 'Read' })).toEqual([{ kind: 'builtin', name: 'Read' }]);
  });
});

describe('agents', () => {
  const agent = (over: Partial<AgentPreset>): AgentPreset => ({ ...newDraft('provider:on/m1', 'A'), ...over });

  it('offer the models of enabled providers only', () => {
    expect(modelChoices(providers)).toEqual([
      { value: 'provider:on/m1', label: 'm1! · ON' },
      { value: 'provider:on/m2', label: 'm2! · ON' },
    ]);
  });

  it('start a draft from the default choice, through an agent to its brain', () => {
    const known = (id: string) => (id === 'k' ? agent({ brainModel: 'provider:on/m2' }) : undefined);
    expect(draftBrain('m1', known)).toBe('m1');
    expect(draftBrain('agent:k', known)).toBe('provider:on/m2');
    expect(draftBrain('agent:gone', known)).toBe('');
  });

  it.each([
    [{}, null],
    [{ brainModel: 'm1' }, null],
    [{ name: '  ' }, AGENT_INVALID],
    [{ brainModel: 'provider:off/m3' }, AGENT_INVALID],
    [{ brainModel: '' }, AGENT_INVALID],
    [{ actionModel: 'm3' }, AGENT_INVALID],
    [{ actionModel: 'provider:on/m2' }, null],
  ])('an agent with %j saves or fails: %s', (over, problem) => expect(agentProblem(agent(over), providers)).toBe(problem));

  it('name two passes only when the action model differs', () => {
    const choices = modelChoices(providers);
    expect(summaryLine(agent({ skillIds: ['a'] }), choices, providers)).toBe('Brain m1! · ON · Action m1! · ON · 1 skills');
    expect(summaryLine(agent({ actionModel: 'm1' }), choices, providers)).not.toContain('two-pass');
    expect(summaryLine(agent({ actionModel: 'provider:on/m2' }), choices, providers)).toBe('Brain m1! · ON · Action m2! · ON · 0 skills · two-pass');
  });
});
