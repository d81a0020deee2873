// Puts the look on the document: the theme attribute, dark mode and reduced transparency.
import { useTheme } from '../../lib/state/stores';
import './themes.css';

function apply(theme: string, reduceGlass: boolean): void {
  const root = document.documentElement;
  root.dataset.theme = theme;
  root.classList.add('dark');
  root.style.colorScheme = 'dark';
  root.classList.toggle('vt-reduce-glass', reduceGlass);
}

export function installLook(): () => void {
  const s = useTheme.getState();
  apply(s.theme, s.reduceGlass);
  return useTheme.subscribe((n, p) => {
    if (n.theme !== p.theme || n.reduceGlass !== p.reduceGlass) apply(n.theme, n.reduceGlass);
  });
}
