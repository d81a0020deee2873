// What the native start-up found the database to be. A database that is missing, empty or
// damaged while backups exist, or a data folder that cannot be written, is shown to the user
// before anything loads: nothing opens or creates the database until the user has chosen.
import { create } from 'zustand';
import { invoke, transportKind } from '../lib/transport';
import { toast } from './toasts';
import { errorText } from './errors';

export type DatabaseState = 'ready' | 'missing' | 'empty' | 'damaged' | 'read-only';

export interface StartupFinding {
  state: DatabaseState;
  folder: string;
  detail: string;
  newestBackup: string | null;
  kept: string | null;
  otherInstance: boolean;
}

export type StartupChoice = 'restore' | 'empty' | 'continue' | 'retry';

interface CheckState {
  finding: StartupFinding | null;
  busy: boolean;
  error: string | null;
}

export const useStartupCheck = create<CheckState>(() => ({ finding: null, busy: false, error: null }));

let settled: (() => void) | null = null;
let gate: Promise<void> | null = null;
let goneOnDamaged = false;

/** The user chose to go on with a database that failed its integrity check. */
export const wentOnWithDamagedDatabase = () => goneOnDamaged;

function accept(finding: StartupFinding): void {
  useStartupCheck.setState({ finding, busy: false, error: null });
  if (finding.state === 'ready') settled?.();
}

/** Resolves once the database may be opened: at once when the native side found nothing wrong. */
export function databaseReady(read: () => Promise<StartupFinding> = () => invoke<StartupFinding>('database_startup')): Promise<void> {
  if (gate) return gate;
  gate = new Promise<void>((resolve) => {
    settled = resolve;
  });
  if (transportKind() !== 'native') {
    settled?.();
    return gate;
  }
  read().then(
    (finding) => {
      accept(finding);
      if (finding.otherInstance) {
        toast.warning('Another Vorne Davaduru window uses this profile', {
          body:
            'Both windows read and save the same notes and settings. When one would replace what the other saved ' +
            'since it was read, you are asked first.',
          dedupeKey: 'profile-in-use',
        });
      }
    },
    // An older native side without the check: start as before.
    () => settled?.(),
  );
  return gate;
}

export async function chooseAtStartup(
  choice: StartupChoice,
  send: (choice: StartupChoice) => Promise<StartupFinding> = (c) => invoke<StartupFinding>('database_startup_choose', { choice: c }),
): Promise<void> {
  useStartupCheck.setState({ busy: true, error: null });
  let finding: StartupFinding;
  try {
    finding = await send(choice);
  } catch (e) {
    useStartupCheck.setState({ busy: false, error: errorText(e) });
    return;
  }
  if (choice === 'restore' && finding.state === 'ready') {
    toast.success('Database restored from a backup', {
      body:
        `The database now holds the backup ${finding.newestBackup ?? ''}.` +
        (finding.kept ? ` The file that was in its place is kept as ${finding.kept}.` : ''),
    });
  }
  if (choice === 'continue') goneOnDamaged = true;
  accept(finding);
  // Checking again changes nothing on screen while the folder stays read-only: say it was checked.
  if (choice === 'retry' && finding.state === 'read-only') {
    useStartupCheck.setState({ error: `${finding.folder} still cannot be written.` });
  }
}

/**
 * True while the start-up screen waits for the user's choice: nothing has loaded or been changed
 * yet, so quitting then loses nothing and leaves every file as it was found.
 */
export function awaitingStartupChoice(): boolean {
  const { finding, busy } = useStartupCheck.getState();
  return finding !== null && finding.state !== 'ready' && !busy;
}

export function resetStartupCheckForTests(): void {
  gate = null;
  settled = null;
  goneOnDamaged = false;
  useStartupCheck.setState({ finding: null, busy: false, error: null });
}
