import { describe, expect, it } from 'vitest';
import type { Provider } from '../../lib/db/controlPanel';
import { addFormProblem, isLoopbackUrl, keyStillUsed, providerOfForm, splitModels, type AddForm } from './providerForm';

describe('loopback rule', () => {
  it.each([
    ['http://localhost:11434/v1', true],
    ['https://[::1]:8080', true],
    ['http://127.0.0.1:11434/v1', true],
    ['http://u@127.0.0.1/', false],
    ['http://u:p@localhost/', false],
    ['http://127.0.0.2', false],
    ['ftp://localhost', false],
    ['localhost:11434', false],
    ['', false],
  ])('%j is local: %s', (url, local) => expect(isLoopbackUrl(url)).toBe(local));
});

describe('add form', () => {
  const form = (over: Partial<AddForm>): AddForm => ({ name: 'X', kind: 'openai', baseUrl: '', models: 'm', key: 'sk', ...over });
  it.each([
    [{ name: '  ', kind: 'openai_compat', models: ', ,', key: '' }, 'Name is required.'],
    [{ kind: 'openai_compat', models: ', ,', key: '' }, 'Base URL is required for this provider kind (e.g. https://api.example.com/v1)'],
    [{ models: ', ,' }, 'Add at least one model id.'],
    [{ key: '' }, 'API key is required for this provider.'],
    [{ kind: 'custom', baseUrl: 'http://localhost:8080/v1', key: '' }, null],
    [{ kind: 'openai_compat', baseUrl: 'http://127.0.0.2/v1', key: '' }, 'API key is required for this provider.'],
    [{ kind: 'nous_oauth', baseUrl: 'https://n/v1', key: '' }, 'Connect with Nous Portal first.'],
    [{}, null],
  ])('%j fails first with %j', (over, problem) => expect(addFormProblem(form(over), null)).toBe(problem));

  it('saves trimmed values and distinct model ids labelled by themselves', () => {
    expect(splitModels(' a, b ,a,, ')).toEqual(['a', 'b']);
    expect(providerOfForm(form({ name: ' Local ', baseUrl: ' http://x ', models: 'a,a' }), 'ID', '')).toEqual({
      id: 'ID', name: 'Local', kind: 'openai', baseUrl: 'http://x', keyRef: '', enabled: true, builtin: false, models: [{ id: 'a', label: 'a' }],
    });
  });
});

describe('removal', () => {
  const p = (id: string, keyRef: string): Provider => ({ id, name: id, kind: 'openai', baseUrl: '', keyRef, enabled: true, builtin: false, models: [] });
  it('keeps a credential that another provider still uses', () => {
    const list = [p('a', 'K'), p('b', 'K'), p('c', '')];
    expect(keyStillUsed(list, list[0])).toBe(true);
    expect(keyStillUsed([list[0]], list[0])).toBe(false);
    expect(keyStillUsed(list, list[2])).toBe(false);
  });
});
