import { describe, expect, it } from 'vitest';
import type { AgentPreset, Provider, Skill } from '../lib/db/controlPanel';
import {
  decodeSelection, encodeSelection, findProvider, normalizeSelection, resolveSelection, routeTarget, runtimeGrants,
  EXTERNAL_MCP_REFUSED, INVALID_SELECTION, MISSING_AGENT, multipleProviders, toolRefused, unavailableModel,
} from './selection';
import { appSystemText, appToolGrants } from './appAssistant';
import { defaultAssistantConfig } from '../lib/state/assistants';

const provider = (id: string, kind: string, models: string[], enabled = true): Provider => ({
  id, name: id, kind, baseUrl: '', keyRef: '', enabled, builtin: false, models: models.map((m) => ({ id: m })),
});

describe('selection values', () => {
  it('encode every character but the unreserved ones and decode back; malformed values are refused', () => {
    expect(encodeSelection('a/b c', 'm%1')).toBe('provider:a%2Fb%20c/m%251');
    expect(encodeSelection("x-_.!~*'()", 'ü')).toBe("provider:x-_.!~*'()/%C3%BC");
    expect(decodeSelection('provider:a%2Fb%20c/m%251')).toEqual({ providerId: 'a/b c', model: 'm%1' });
    expect(decodeSelection('gpt-5')).toEqual({ model: 'gpt-5' });
    for (const bad of ['provider:a/b/c', 'provider:a/', 'provider:/m', 'provider:a', 'provider:%E0%A4%A/m']) {
      expect(() => decodeSelection(bad), bad).toThrow(INVALID_SELECTION);
    }
  });

  it('find the one enabled provider of a model, name it when two offer it, and route by kind', () => {
    const list = [
      provider('one', 'openai', ['gpt-5']),
      provider('two', 'custom', ['gpt-5', 'local']),
      provider('off', 'anthropic', ['sleepy'], false),
      provider('cc', 'anthropic', ['claude-x']),
      provider('gem', 'gemini_cli', ['gemini-2.5-pro']),
      provider('cur', 'cursor_sdk', ['auto']),
    ];
    expect(() => findProvider(list, 'gpt-5')).toThrow(multipleProviders('gpt-5'));
    expect(multipleProviders('gpt-5')).toBe('“gpt-5” belongs to multiple providers. Choose its provider in the model selector.');
    expect(findProvider(list, encodeSelection('two', 'gpt-5'))?.id).toBe('two');
    expect(routeTarget(list, encodeSelection('two', 'gpt-5'))).toMatchObject({ kind: 'runtime', provider: { id: 'two' } });
    expect(routeTarget(list, 'claude-x').kind).toBe('claude');
    expect(routeTarget(list, 'gemini-2.5-pro')).toMatchObject({ kind: 'cli', engine: 'gemini_cli' });
    expect(routeTarget(list, 'auto').kind).toBe('cursor');
    expect(() => routeTarget(list, 'sleepy')).toThrow(unavailableModel('sleepy'));
    expect(unavailableModel('x')).toBe('Model “x” is unavailable. Enable its provider or choose another model in Control Panel → Providers.');
    expect(normalizeSelection(list, 'local')).toBe('provider:two/local');
    expect(normalizeSelection(list, 'gpt-5')).toBe('gpt-5');
    expect(normalizeSelection(list, 'agent:a1')).toBe('agent:a1');
    expect(normalizeSelection(list, 'provider:a/b/c')).toBe('provider:a/b/c');
  });

  it('translate grants for the HTTP runtime, refusing what it cannot run', () => {
    const cases: [string[] | null, string[] | string][] = [
      [null, ['mcp__vorne']],
      [['Grep', 'Glob', 'Read'], ['vorne_search_files', 'vorne_read_file']],
      [['Edit', 'Write', 'mcp__vorne', 'mcp__vorne__vorne_list_notes', 'vorne_x'], ['vorne_apply_edit', 'vorne_write_file', 'mcp__vorne', 'vorne_list_notes', 'vorne_x']],
      [[], []],
      [['Bash'], toolRefused('Bash')],
      [['Read', 'mcp__linear'], EXTERNAL_MCP_REFUSED],
    ];
    for (const [grants, want] of cases) {
      if (typeof want === 'string') expect(() => runtimeGrants(grants)).toThrow(want);
      else expect(runtimeGrants(grants)).toEqual(want);
    }
    expect(toolRefused('Bash')).toBe('This connector does not support the selected Bash tool. Choose a compatible connector or remove that grant.');
  });
});

const skill = (id: string, name: string, instructions: string, tools: Record<string, unknown>[]): Skill => ({
  id, name, icon: '', accent: '', instructions, tools, builtin: false,
});
const skills: Record<string, Skill> = {
  s1: skill('s1', 'Reviewer', 'Look closely.', [{ kind: 'builtin', name: 'Read' }, { kind: 'mcp', server: 'linear' }]),
  s2: skill('s2', 'Terse', '  Be brief.  ', [{ kind: 'builtin', name: 'Read' }]),
  s3: skill('s3', 'Empty', '', []),
};
const agent = (over: Partial<AgentPreset>): AgentPreset => ({
  id: 'a1', name: 'Ada', role: 'reviewer', accent: '', avatarAssetId: null, avatarUrl: null, brainModel: 'claude-x', actionModel: '', skillIds: [], ...over,
});

describe('resolving a selection', () => {
  it('gives an agent its model, persona, skill instructions and distinct grants; a model runs unrestricted', () => {
    const agents: Record<string, AgentPreset> = {
      a1: agent({ skillIds: ['s1', 'gone', 's2'], actionModel: 'claude-y' }),
      a2: agent({ id: 'a2', name: 'Bo', role: '' }),
    };
    const r = (v: string) => resolveSelection(v, (id) => agents[id], (id) => skills[id]);
    expect(r('agent:a1')).toEqual({
      model: 'claude-x',
      actionModel: 'claude-y',
      systemAppend: 'You are Ada, a reviewer.\n\n## Reviewer\nLook closely.\n\n## Terse\n  Be brief.  ',
      allowedTools: ['Read', 'mcp__linear'],
    });
    expect(r('agent:a2')).toEqual({ model: 'claude-x', actionModel: null, systemAppend: 'You are Bo.', allowedTools: [] });
    expect(r('gpt-5')).toEqual({ model: 'gpt-5', actionModel: null, systemAppend: null, allowedTools: null });
    expect(() => r('agent:nobody')).toThrow(MISSING_AGENT);
  });

  it('builds an app’s system text and grants from its settings and skills', () => {
    const get = (id: string) => skills[id];
    const cfg = { ...defaultAssistantConfig(), skillIds: ['s2', 's3', 'gone'] };
    expect(appSystemText('archives', cfg, get)).toMatch(/^You are the AI assistant embedded in Folderra.*\n\n## Terse\nBe brief\.$/s);
    expect(appSystemText('archives', { ...cfg, systemPromptEnabled: false, systemPrompt: 'x' }, get)).toBe('## Terse\nBe brief.');
    expect(appToolGrants(defaultAssistantConfig(), get)).toBeNull();
    expect(appToolGrants(cfg, get)).toEqual(['Read']);
    expect(appToolGrants({ ...defaultAssistantConfig(), toolsCustomized: true }, get)).toEqual([]);
    expect(appToolGrants({ ...cfg, toolsCustomized: true, tools: [{ kind: 'mcp', server: 'gh' }, { kind: 'builtin', name: 'Read' }] }, get))
      .toEqual(['mcp__gh', 'Read']);
  });
});
