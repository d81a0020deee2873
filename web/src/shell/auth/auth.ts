// The sign-in lock: which screen the root shows (probe), and unlocking, setting up, changing the
// password, locking and resetting. A privacy gate, not encryption: a reset always opens the data.
import { create } from 'zustand';
import { hasAnyUserData } from '../../lib/db';
import {
  deleteAuthSession, deleteAuthUser, newSession, readAuthSession, readAuthUserStrict, readSetupSkipped, sessionValid,
  writeAuthSession, writeAuthUser, writeSetupSkipped, type AuthSession, type AuthUser,
} from '../../lib/state/auth';
import { holdKeys, releaseKeys } from './heldKeys';
import { hashPassword, newSalt, sameHash } from './password';

export type Phase = 'probing' | 'first-run' | 'locked' | 'unlocked';

export const WRONG_PASSWORD = 'Incorrect username or password.';
export const UNLOCK_FAILED = "Couldn't unlock. If you're stuck, use Reset below.";
export const CREATE_FAILED = "Couldn't create the account.";
export const SKIP_FAILED = "Couldn't save your choice. Please try again.";
export const NO_ACCOUNT = 'No account to update.';
export const WRONG_CURRENT = 'Current password is incorrect.';
export const CHANGE_FAILED = "Couldn't change the password.";

export interface AuthDeps {
  readUser(): Promise<AuthUser | null>;
  readSession(): Promise<AuthSession | null>;
  readSetupSkipped(): Promise<boolean>;
  hasUserData(): Promise<boolean>;
  writeUser(u: AuthUser): Promise<void>;
  deleteUser(): Promise<void>;
  writeSession(s: AuthSession): Promise<void>;
  deleteSession(): Promise<void>;
  writeSetupSkipped(): Promise<void>;
  hash(password: string, salt: string): Promise<string>;
  salt(): string;
  now(): number;
}

const nativeDeps: AuthDeps = {
  readUser: readAuthUserStrict,
  readSession: readAuthSession,
  readSetupSkipped,
  hasUserData: hasAnyUserData,
  writeUser: writeAuthUser,
  deleteUser: deleteAuthUser,
  writeSession: writeAuthSession,
  deleteSession: deleteAuthSession,
  writeSetupSkipped,
  hash: (p, s) => hashPassword(p, s),
  salt: newSalt,
  now: () => Date.now(),
};

let deps = nativeDeps;
export function setAuthDeps(d: Partial<AuthDeps> | null): void {
  deps = d ? { ...nativeDeps, ...d } : nativeDeps;
}

interface AuthState {
  phase: Phase;
  hasAccount: boolean;
  username: string;
  displayName: string;
  warm: boolean;
  busy: boolean;
  error: string | null;
  probe(): Promise<void>;
  unlock(username: string, password: string, remember: boolean): Promise<boolean>;
  createAccount(username: string, password: string, displayName: string): Promise<void>;
  skipSetup(): Promise<void>;
  changePassword(current: string, next: string): Promise<boolean>;
  lock(): Promise<void>;
  resetAuth(): Promise<void>;
  clearError(): void;
}

/** Without an account: open when set-up was skipped or data exists, else the first-run set-up. */
async function openPhase(): Promise<'unlocked' | 'first-run'> {
  return (await deps.readSetupSkipped()) || (await deps.hasUserData()) ? 'unlocked' : 'first-run';
}

export const useAuth = create<AuthState>((set, get) => ({
  phase: 'probing',
  hasAccount: false,
  username: '',
  displayName: '',
  warm: false,
  busy: false,
  error: null,

  async probe() {
    try {
      const user = await deps.readUser();
      if (!user) {
        set({ phase: await openPhase(), hasAccount: false, warm: false });
        return;
      }
      const who = { hasAccount: true, username: user.username, displayName: user.displayName };
      if (sessionValid(await deps.readSession(), deps.now())) set({ ...who, phase: 'unlocked', warm: true });
      else set({ ...who, phase: 'locked', warm: false });
    } catch (e) {
      console.error('[vorne] auth probe failed — failing open to the vault', e);
      set({ phase: 'unlocked', warm: false });
    }
  },

  async unlock(username, password, remember) {
    set({ busy: true, error: null });
    try {
      const user = await deps.readUser();
      if (!user) {
        set({ phase: 'unlocked', busy: false, hasAccount: false });
        return true;
      }
      const hash = await deps.hash(password, user.salt);
      if (username.trim() !== user.username || !sameHash(hash, user.hash)) {
        set({ busy: false, error: WRONG_PASSWORD });
        return false;
      }
      if (remember) await deps.writeSession(newSession(deps.now()));
      else await deps.deleteSession();
      set({ phase: 'unlocked', busy: false });
      return true;
    } catch {
      set({ busy: false, error: UNLOCK_FAILED });
      return false;
    }
  },

  async createAccount(username, password, displayName) {
    if (get().busy) return;
    set({ busy: true, error: null });
    try {
      const salt = deps.salt();
      const name = username.trim();
      const user: AuthUser = {
        username: name, salt, hash: await deps.hash(password, salt), displayName: displayName.trim() || name, createdAt: deps.now(),
      };
      await deps.writeUser(user);
      await deps.writeSession(newSession(deps.now()));
      set({ phase: 'unlocked', warm: true, busy: false, hasAccount: true, username: user.username, displayName: user.displayName });
    } catch (e) {
      set({ busy: false, error: CREATE_FAILED });
      throw e;
    }
  },

  async skipSetup() {
    const s = get();
    if (s.phase !== 'first-run' || s.hasAccount || s.busy) return;
    set({ busy: true, error: null });
    try {
      if (await deps.readUser()) throw new Error('an account exists');
      await deps.writeSetupSkipped();
      set({ phase: 'unlocked', warm: true, busy: false });
    } catch {
      set({ busy: false, error: SKIP_FAILED });
    }
  },

  async changePassword(current, next) {
    set({ busy: true, error: null });
    try {
      const user = await deps.readUser();
      if (!user) {
        set({ busy: false, error: NO_ACCOUNT });
        return false;
      }
      if (!sameHash(await deps.hash(current, user.salt), user.hash)) {
        set({ busy: false, error: WRONG_CURRENT });
        return false;
      }
      const salt = deps.salt();
      await deps.writeUser({ ...user, salt, hash: await deps.hash(next, salt) });
      await deps.writeSession(newSession(deps.now()));
      set({ busy: false });
      return true;
    } catch {
      set({ busy: false, error: CHANGE_FAILED });
      return false;
    }
  },

  async lock() {
    // What is typed from here on is the password: held until the lock screen's field takes it.
    holdKeys();
    await deps.deleteSession().catch((e) => console.error('[vorne] session not deleted', e));
    const user = await deps.readUser().catch(() => null);
    if (user) set({ phase: 'locked', warm: false, hasAccount: true, username: user.username, displayName: user.displayName });
    else releaseKeys();
  },

  async resetAuth() {
    await deps.deleteUser();
    await deps.deleteSession();
    set({ phase: await openPhase(), hasAccount: false, username: '', displayName: '', error: null });
  },

  clearError: () => set({ error: null }),
}));
