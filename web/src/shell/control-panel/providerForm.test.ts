import { describe, expect, it } from 'vitest';
import type { Provider } from '../../lib/db/controlPanel';
import { waitForLogin } from './ProviderWidgets';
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

describe('login wait', () => {
  const sleeps: number[] = [];
  const sleep = async (ms: number) => void sleeps.push(ms);

  it('gives up after 150 checks 2000 ms apart, and stops at once when the widget goes', async () => {
    sleeps.length = 0;
    let reads = 0;
    const never = async () => (reads++, { loggedIn: false });
    expect(await waitForLogin(never, (s) => s.loggedIn === true, () => true, sleep)).toBeNull();
    expect([reads, sleeps.length, new Set(sleeps).size, sleeps[0]]).toEqual([150, 150, 1, 2000]);
    reads = 0;
    expect(await waitForLogin(never, () => false, () => false, sleep)).toBeNull();
    expect(reads).toBe(0);
  });

  it('answers the first connected status; a failed read counts as not yet', async () => {
    let n = 0;
    const read = async () => {
      n++;
      if (n === 1) throw new Error('busy');
      return { loggedIn: n === 3 };
    };
    expect(await waitForLogin(read, (s) => s.loggedIn === true, () => true, sleep)).toEqual({ loggedIn: true });
    expect(n).toBe(3);
  });
});
