// The shell's own commands: windows, help and shortcuts. Each app's open command comes with its plug-in.
import { commandRegistry, type Command } from './commands';
import { useWindows } from './windows';
import { isTab } from './focusManager';
import { useShortcutOverlay } from './ShortcutOverlay';
import { useHelp } from './help';
import { useWalkthrough } from './walkthrough';

const focused = () => {
  const { windows, focusedWindowId } = useWindows.getState();
  return windows.find((w) => w.id === focusedWindowId && !w.minimized) ?? null;
};
const hasFocused = () => focused() !== null;
const onFocused = (fn: (id: string) => void) => () => {
  const w = focused();
  if (w) fn(w.id);
};

export function registerShellCommands(): () => void {
  const s = () => useWindows.getState();
  const commands: Command[] = [
    { id: 'window.minimize', label: 'Minimize Focused Window', hotkey: 'mod+m', group: 'View', when: hasFocused,
      run: onFocused((id) => s().minimizeWindow(id)) },
    { id: 'window.close', label: 'Close Focused Window', group: 'View', when: hasFocused,
      run: onFocused((id) => s().minimizeWindow(id)) },
    { id: 'window.toggleMaximize', label: 'Toggle Maximize Focused Window', group: 'View', when: hasFocused,
      run: onFocused((id) => s().toggleMaximize(id)) },
    { id: 'window.toggleFullscreen', label: 'Toggle Full Screen', hotkey: 'ctrl+meta+f', group: 'View', when: hasFocused,
      run: onFocused((id) => s().toggleFullscreen(id)) },
    { id: 'window.fullscreenNext', label: 'Full Screen: Next App', group: 'View',
      when: () => s().windows.some((w) => w.fullscreen), run: () => s().cycleFullscreen(1) },
    { id: 'window.fullscreenPrev', label: 'Full Screen: Previous App', group: 'View',
      when: () => s().windows.some((w) => w.fullscreen), run: () => s().cycleFullscreen(-1) },
    { id: 'keybindings.show', label: 'Show keyboard shortcuts', hotkey: 'mod+/', group: 'View',
      run: () => useShortcutOverlay.getState().toggle() },
    { id: 'help.open', label: 'Help: Vorne Davaduru Guide', group: 'View',
      run: (args) => useHelp.getState().show(typeof args?.section === 'string' ? args.section : undefined) },
    { id: 'onboarding.show', label: 'Show Walkthrough', group: 'View', run: () => useWalkthrough.getState().start() },
  ];
  const offs = commands.map((c) => commandRegistry.register(c));
  return () => offs.forEach((off) => off());
}

// While a window is full screen: Escape leaves it, Ctrl/Cmd+Tab moves to the next (Shift: previous).
export function installFullscreenKeys(): () => void {
  const applies = (e: KeyboardEvent) => {
    if (e.defaultPrevented || useWindows.getState().spotlightOpen) return false;
    if (document.querySelector('dialog[open], [aria-modal="true"], [role="menu"]')) return false;
    return useWindows.getState().windows.some((w) => w.fullscreen);
  };
  const onSwitch = (e: KeyboardEvent) => {
    if (!isTab(e) || !(e.ctrlKey || e.metaKey) || !applies(e)) return;
    e.preventDefault();
    useWindows.getState().cycleFullscreen(e.shiftKey ? -1 : 1);
  };
  // Escape leaves full screen only when nothing else took it: the innermost open thing (a find
  // widget, a suggestion list, a peek, a panel) closes alone. Whether one did is known once every
  // listener has had the key, so the answer is read after the event.
  const onEscape = (e: KeyboardEvent) => {
    if (e.key !== 'Escape' || !applies(e)) return;
    setTimeout(() => {
      if (!e.defaultPrevented) useWindows.getState().exitFullscreen();
    });
  };
  window.addEventListener('keydown', onSwitch, true);
  window.addEventListener('keydown', onEscape);
  return () => {
    window.removeEventListener('keydown', onSwitch, true);
    window.removeEventListener('keydown', onEscape);
  };
}
