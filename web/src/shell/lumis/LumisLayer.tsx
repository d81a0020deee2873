// What L.U.M.I.S adds to the desktop: its commands, the start-up resume, the panel (its chunk is
// fetched 3 s after the desktop shows and mounted the first time it opens), the task pill and the
// companion.
import { Suspense, useEffect, useState } from 'react';
import { lazyChunk } from '../../lib/chunks';
import { commandRegistry, type Command } from '../commands';
import { provideControlPanelPage } from '../control-panel/extraPages';
import { setChatResumer } from '../connectorRouter';
import { Companion } from '../companion/Companion';
import { useCompanionDebug } from '../companion/companion';
import { startCheckIns } from '../companion/checkIns';
import { useVoice, warmTts } from '../companion/voice';
import { startLumis, useLumis } from './lumis';
import { TaskPill } from './TaskPill';

const loadPanel = () => import('./LumisPanel');
const Panel = lazyChunk(loadPanel);
const CharactersPage = lazyChunk(() => import('../companion/CharactersPage'));

export const PANEL_PREFETCH_MS = 3000;
const WAKE_FLASH_MS = 900;

function registerLumisCommands(): () => void {
  const lumis = () => useLumis.getState();
  const commands: Command[] = [
    { id: 'lumis.toggle', label: 'Summon L.U.M.I.S', hotkey: 'mod+l', group: 'View', keywords: ['lumis', 'assistant'], run: () => lumis().togglePanel() },
    { id: 'companion.spawn', label: 'Summon L.U.M.I.S Companion', hotkey: 'alt+r', group: 'View', run: () => lumis().spawnCompanion() },
    { id: 'companion.dismiss', label: 'Hide L.U.M.I.S Companion', group: 'View', run: () => lumis().dismissCompanion() },
    {
      id: 'companion.clipTest', label: 'Companion: Test Animation Clips', hotkey: 'alt+shift+r', group: 'View',
      run: () => {
        lumis().spawnCompanion();
        useCompanionDebug.getState().toggleTestMode();
      },
    },
    { id: 'voice.toggle', label: 'Voice: Start/Stop Recording', hotkey: 'mod+shift+v', group: 'View', run: () => useVoice.getState().toggle() },
    { id: 'voice.toggleListening', label: 'Voice: Toggle Wake-Word Listening', hotkey: 'mod+shift+j', group: 'View', run: () => useVoice.getState().toggleListening() },
  ];
  const offs = commands.map((c) => commandRegistry.register(c));
  return () => offs.forEach((off) => off());
}

export function LumisLayer() {
  const open = useLumis((s) => s.open);
  const [mounted, setMounted] = useState(false);
  useEffect(() => {
    const offCommands = registerLumisCommands();
    // Stored Lumis chats reopen in the panel.
    const offResumer = setChatResumer('lumis', async (chat) => {
      await useLumis.getState().loadThread(chat.id);
      useLumis.getState().openPanel();
    });
    void startLumis();
    warmTts();
    const prefetch = setTimeout(() => void loadPanel().catch(() => {}), PANEL_PREFETCH_MS);
    const offCheckIns = startCheckIns();
    const offPage = provideControlPanelPage('characters', () => (
      <Suspense fallback={null}>
        <CharactersPage />
      </Suspense>
    ));
    return () => {
      offPage();
      clearTimeout(prefetch);
      offCheckIns();
      offResumer();
      offCommands();
    };
  }, []);
  useEffect(() => {
    if (open) setMounted(true);
  }, [open]);
  // The wake phrase flashes the desktop's edge.
  const pulse = useVoice((s) => s.wakePulse);
  const [flash, setFlash] = useState(false);
  useEffect(() => {
    if (!pulse) return;
    setFlash(true);
    const t = setTimeout(() => setFlash(false), WAKE_FLASH_MS);
    return () => clearTimeout(t);
  }, [pulse]);
  return (
    <>
      {flash ? <div data-wake-flash className="pointer-events-none fixed inset-0 z-[2500] animate-pulse shadow-[inset_0_0_80px_rgba(57,255,136,0.45)]" /> : null}
      <Companion />
      <TaskPill />
      {mounted ? (
        <Suspense fallback={null}>
          <Panel />
        </Suspense>
      ) : null}
    </>
  );
}
