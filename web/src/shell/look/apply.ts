// Puts the look on the document: the theme attribute, dark mode and reduced transparency.
import { useTheme } from '../../lib/state/stores';
import { invoke, transportKind } from '../../lib/transport';
import './themes.css';

/** Whether the window draws backdrop blur; the desktop window says so where it draws without compositing. */
export function blurDrawn(): boolean {
  return (globalThis as { __VORNE_NO_BLUR__?: unknown }).__VORNE_NO_BLUR__ !== true;
}

function apply(theme: string, reduceGlass: boolean): void {
  const root = document.documentElement;
  root.dataset.theme = theme;
  root.classList.add('dark');
  root.style.colorScheme = 'dark';
  root.classList.toggle('vt-reduce-glass', reduceGlass);
  // Glass without a blur behind it shows what lies beneath at full sharpness: it turns solid.
  root.classList.toggle('vt-solid-glass', reduceGlass || !blurDrawn());
  tellToolkit();
}

/**
 * Hands the theme's colours to the window, for what the toolkit draws over the page itself (a
 * select's open list), which would otherwise take the toolkit's own blue.
 */
function tellToolkit(): void {
  if (transportKind() !== 'native') return;
  const style = getComputedStyle(document.documentElement);
  const colour = (name: string) => style.getPropertyValue(name).trim();
  invoke('plugin:window|set_toolkit_colors', {
    accent: colour('--color-accent'), background: colour('--color-panel'), text: colour('--color-fg'),
  }).catch(() => {});
}

export function installLook(): () => void {
  const s = useTheme.getState();
  apply(s.theme, s.reduceGlass);
  return useTheme.subscribe((n, p) => {
    if (n.theme !== p.theme || n.reduceGlass !== p.reduceGlass) apply(n.theme, n.reduceGlass);
  });
}
