// The Control Panel's open state and section, and the smaller "Settings" dialog's; both live only
// in memory.
import { create } from 'zustand';

export interface SectionDef {
  key: string;
  label: string;
  /** An app page, shown only while that app is registered. */
  app?: string;
  /** A divider stands before it in the rail. */
  divider?: boolean;
}

export const SECTIONS: SectionDef[] = [
  { key: 'plugins', label: 'Plugins' },
  { key: 'providers', label: 'Providers' },
  { key: 'agents', label: 'Agent Forge' },
  { key: 'skills', label: 'Skill Library' },
  { key: 'app-vorne', label: 'Vorne', app: 'vorne' },
  { key: 'app-archives', label: 'Folderra', app: 'archives' },
  { key: 'app-canvix', label: 'Canvix', app: 'canvix' },
  { key: 'account', label: 'Account', divider: true },
  { key: 'key', label: 'API Keys' },
  { key: 'theme', label: 'Appearance' },
  { key: 'wallpaper', label: 'Wallpaper' },
  { key: 'characters', label: 'Characters' },
  { key: 'mcp', label: 'MCP Servers' },
  { key: 'shortcuts', label: 'Shortcuts' },
  { key: 'about', label: 'About' },
];

export const SETTINGS_SECTIONS: { key: string; label: string }[] = [
  { key: 'plugins', label: 'Plugins' },
  { key: 'key', label: 'API Key' },
  { key: 'theme', label: 'Appearance' },
  { key: 'wallpaper', label: 'Wallpaper' },
  { key: 'characters', label: 'Characters' },
  { key: 'mcp', label: 'MCP Servers' },
  { key: 'shortcuts', label: 'Shortcuts' },
  { key: 'about', label: 'About' },
];

/** The rail's sections: app pages of apps that are not registered are left out. */
export const visibleSections = (registered: (app: string) => boolean) =>
  SECTIONS.filter((s) => !s.app || registered(s.app));

/** The section to show: the current one, or "plugins" when it is hidden or unknown. */
export function shownSection(section: string, registered: (app: string) => boolean): string {
  return visibleSections(registered).some((s) => s.key === section) ? section : 'plugins';
}

interface ControlPanelState {
  open: boolean;
  section: string;
  show(section?: string): void;
  hide(): void;
  setSection(section: string): void;
}

export const useControlPanel = create<ControlPanelState>((set) => ({
  open: false,
  section: 'providers',
  show: (section) => set((s) => ({ open: true, section: section ?? s.section })),
  hide: () => set({ open: false }),
  setSection: (section) => set({ section }),
}));

interface SettingsDialogState {
  open: boolean;
  section: string;
  show(): void;
  hide(): void;
  setSection(section: string): void;
}

/** Opened from the Lumis error banner; the section chosen stays for the session. */
export const useSettingsDialog = create<SettingsDialogState>((set) => ({
  open: false,
  section: 'key',
  show: () => set({ open: true }),
  hide: () => set({ open: false }),
  setSection: (section) => set({ section }),
}));

/** The shell entry the Lumis panel calls to open the Settings dialog. */
export const openSettingsDialog = () => useSettingsDialog.getState().show();
