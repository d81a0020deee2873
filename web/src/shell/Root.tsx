// The root component: start-up loading, the gate in front of the desktop, and what shows meanwhile.
import { useEffect, useRef, useState } from 'react';
import { listen, transportKind } from '../lib/transport';
import { saveWindowSize } from '../lib/state/shell';
import { hydrate, hydrateDamaged } from './startup';
import { installLayoutPersistence } from './windowPersist';
import { toast } from './toasts';
import { Splash, PlaceholderOrb } from './Splash';
import { Desktop } from './Desktop';
import { ToastStack } from './Toasts';
import { errorText } from './errors';
import { installQuitCheck } from './quit';
import { showBackupWarning } from './backupWarning';
import { installUiActions } from './uiActions';
import { installDraftRecovery, registerRecoveryCommand } from './drafts';
import { RecoveryDialog } from './RecoveryDialog';
import { useAuth } from './auth/auth';
import { FirstRunSetup, LockScreen } from './auth/LockScreens';
import { installLook } from './look/apply';
import { awaitingStartupChoice, databaseReady, useStartupCheck, wentOnWithDamagedDatabase } from './startupCheck';
import { StartupProblem } from './StartupProblem';
import { chooseDialog } from './dialogs';
import { setStateConflictQuestion } from '../lib/state/values';

// A setting saved in another window since this one read it is replaced only when the user says so.
setStateConflictQuestion((label) =>
  chooseDialog({
    title: `Changed in another window: ${label}`,
    body:
      `Another Vorne Davaduru window on this profile saved this (${label}) after this window read it. ` +
      'Overwrite replaces their version with yours; Reload discards your change here and shows theirs. ' +
      'Cancel leaves what is stored as it is.',
    choices: [
      { value: 'reload' as const, label: 'Reload Theirs', danger: true },
      { value: 'overwrite' as const, label: 'Overwrite', primary: true },
    ],
  }),
);

// Going on with a damaged database: what could not be read is named once, with the way back.
function warnDamaged(failures: string[]): void {
  if (failures.length === 0) return;
  toast.warning('Parts of the damaged database could not be read', {
    body:
      `${failures.join('; ')}. Settings that could not be read use their defaults, and apps show what could be read. ` +
      'To restore the newest verified backup, quit and start Vorne Davaduru again: the start-up screen offers it.',
    durationMs: 0,
  });
}

let startup: Promise<void> | null = null;
function startupOnce(): Promise<void> {
  installLayoutPersistence();
  startup ??= databaseReady().then(() => (wentOnWithDamagedDatabase() ? hydrateDamaged().then(warnDamaged) : hydrate())).catch((e) => {
    console.error('hydrate failed', e);
    toast.error('Startup hydrate failed', { body: errorText(e) });
  });
  return startup;
}

// Stores the native window's size (logical pixels) 400 ms after the last resize.
function watchWindowSize(): () => void {
  let off: (() => void) | null = null;
  let dead = false;
  listen<{ width: number; height: number }>('vorne://window-resized', (p) => {
    if (!p || typeof p.width !== 'number' || typeof p.height !== 'number') return;
    saveWindowSize(p.width, p.height, window.devicePixelRatio || 1);
  }).then(
    (u) => (dead ? u() : (off = u)),
    () => {},
  );
  return () => {
    dead = true;
    off?.();
  };
}

export function Root() {
  const [hydrated, setHydrated] = useState(false);
  const [launchDone, setLaunchDone] = useState(false);
  const phase = useAuth((s) => s.phase);
  const warm = useAuth((s) => s.warm);
  const finding = useStartupCheck((s) => s.finding);

  const hydratedRef = useRef(false);
  hydratedRef.current = hydrated;

  // Only the app window has a quit guard to answer.
  useEffect(() => (transportKind() === 'native' ? installQuitCheck(() => hydratedRef.current || awaitingStartupChoice()) : undefined), []);
  useEffect(() => {
    if (hydrated && transportKind() === 'native') void showBackupWarning();
  }, [hydrated]);
  useEffect(() => watchWindowSize(), []);
  useEffect(() => installUiActions(), []);
  useEffect(() => registerRecoveryCommand(), []);
  useEffect(() => (hydrated && transportKind() === 'native' ? installDraftRecovery() : undefined), [hydrated]);

  useEffect(() => installLook(), []);
  useEffect(() => {
    let live = true;
    void useAuth.getState().probe();
    startupOnce().then(() => live && setHydrated(true));
    return () => {
      live = false;
    };
  }, []);

  // A warm start (a live session, a finished set-up) skips the splash; locking later shows it once.
  let view;
  if (finding && finding.state !== 'ready') view = <StartupProblem finding={finding} />;
  else if (phase === 'probing') view = <PlaceholderOrb />;
  else if (warm && phase === 'unlocked' && !launchDone) view = hydrated ? <Desktop /> : <PlaceholderOrb />;
  else if (!launchDone) view = <Splash ready={hydrated} onDone={() => setLaunchDone(true)} />;
  else if (phase === 'locked') view = <LockScreen />;
  else if (phase === 'first-run') view = <FirstRunSetup />;
  else view = hydrated ? <Desktop /> : <PlaceholderOrb />;

  return (
    <>
      {view}
      <RecoveryDialog />
      <ToastStack />
    </>
  );
}
