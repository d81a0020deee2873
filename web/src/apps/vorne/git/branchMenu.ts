// The entries of the status bar's branch menu.
import type { MenuItem } from '../../../shell/Menu';

const line = (label: string, checked?: boolean): MenuItem => ({ label, checked, disabled: true, run: () => {} });

/**
 * Every branch, the current one checked and not choosable. A repository without commits has no
 * branch git would list, so the menu shows the branch the status names (the one the first commit
 * will make) and says why there is nothing to switch to, instead of opening empty.
 */
export function branchMenuItems(list: { current: string; branches: string[] }, statusBranch: string, switchTo: (name: string) => void): MenuItem[] {
  if (list.branches.length > 0) {
    return list.branches.map((name) => ({
      label: name,
      checked: name === list.current,
      disabled: name === list.current,
      run: () => switchTo(name),
    }));
  }
  // A detached head outside every branch is named "HEAD (no branch)"; it has commits.
  const unborn = statusBranch !== '' && !statusBranch.startsWith('HEAD');
  return unborn ? [line(statusBranch, true), line('No commits yet')] : [line('No branches')];
}
