// The shell commands of the Spotlight, the Control Panel, the music player's media keys, the theme
// cycle and the sign-in lock.
import { commandRegistry, type Command } from '../commands';
import { useWindows } from '../windows';
import { useControlPanel } from '../control-panel/store';
import { useMusicPlayer } from '../widgets/music';
import { useTheme } from '../../lib/state/stores';
import { useAuth } from '../auth/auth';

const editorFocused = () => {
  const { windows, focusedWindowId } = useWindows.getState();
  return windows.find((w) => w.id === focusedWindowId && !w.minimized)?.app === 'vorne';
};

const openSpotlight = () => useWindows.getState().openSpotlight();
const openPanel = (section?: string) => useControlPanel.getState().show(section);

export function registerPanelCommands(): () => void {
  const commands: Command[] = [
    {
      id: 'palette.open', label: 'Open Spotlight', hotkey: 'mod+k', group: 'View', keywords: ['search', 'spotlight'],
      // In the code editor with a selection, mod+K is the inline edit.
      run: () => (editorFocused() && commandRegistry.available('claude.inlineEdit') ? commandRegistry.run('claude.inlineEdit') : openSpotlight()),
    },
    { id: 'palette.openCommands', label: 'Spotlight: Commands Only', hotkey: 'mod+shift+p', group: 'View', run: openSpotlight },
    { id: 'spotlight.open', label: 'Spotlight: Open', group: 'View', run: openSpotlight },
    {
      id: 'controlpanel.open', label: 'Open Control Panel', hotkey: 'mod+,', group: 'View', keywords: ['settings', 'preferences'],
      run: (args) => openPanel(typeof args?.section === 'string' ? args.section : undefined),
    },
    { id: 'settings.open', label: 'Open Settings', group: 'View', run: () => openPanel('theme') },
    { id: 'plugins.open', label: 'Open Plugin Manager', group: 'View', run: () => openPanel('plugins') },
    { id: 'view.toggleTheme', label: 'Cycle Theme (Neon / Minimal / Modern)', group: 'View', run: () => useTheme.getState().toggle() },
    {
      id: 'auth.lock', label: 'Lock Vorne Davaduru', group: 'View', when: () => useAuth.getState().hasAccount,
      run: () => {
        useControlPanel.getState().hide();
        return useAuth.getState().lock();
      },
    },
    { id: 'spotify.playPause', label: 'Play / Pause Spotify', hotkey: 'mod+shift+space', globalOnly: true, run: () => useMusicPlayer.getState().control('playpause') },
    { id: 'spotify.next', label: 'Next Track (Spotify)', hotkey: 'mod+shift+.', globalOnly: true, run: () => useMusicPlayer.getState().control('next') },
    { id: 'spotify.previous', label: 'Previous Track (Spotify)', hotkey: 'mod+shift+,', globalOnly: true, run: () => useMusicPlayer.getState().control('previous') },
  ];
  const offs = commands.map((c) => commandRegistry.register(c));
  return () => offs.forEach((off) => off());
}
