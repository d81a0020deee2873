import { describe, expect, it } from 'vitest';
import { branchMenuItems } from './branchMenu';

type Row = { label: string; checked?: boolean; disabled?: boolean };
const rows = (items: ReturnType<typeof branchMenuItems>): Row[] =>
  items.map((i) => ('separator' in i ? { label: '—' } : { label: i.label, checked: i.checked, disabled: i.disabled }));

describe('branch menu entries', () => {
  it.each<[string, { current: string; branches: string[] }, string, Row[]]>([
    ['branches, the current one checked and not choosable', { current: 'main', branches: ['feature', 'main'] }, 'main', [
      { label: 'feature', checked: false, disabled: false },
      { label: 'main', checked: true, disabled: true },
    ]],
    ['a repository without commits names its branch and says why it has no others', { current: '', branches: [] }, 'main', [
      { label: 'main', checked: true, disabled: true },
      { label: 'No commits yet', checked: undefined, disabled: true },
    ]],
    ['a detached head with branches checks none', { current: '', branches: ['main'] }, 'HEAD (no branch)', [
      { label: 'main', checked: false, disabled: false },
    ]],
    ['a detached head and no branch at all', { current: '', branches: [] }, 'HEAD (no branch)', [
      { label: 'No branches', checked: undefined, disabled: true },
    ]],
  ])('%s', (_, list, statusBranch, want) => expect(rows(branchMenuItems(list, statusBranch, () => {}))).toEqual(want));
});
