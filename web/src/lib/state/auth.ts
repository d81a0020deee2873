// Keys of the sign-in lock: the account record, the remembered session and the skipped set-up.
// Typed reads and writes only; the lock itself lives with the gate.
import { deleteAppState, getAppState, invalidStateText, setAppState } from '../db';
import { isFiniteNumber, isObject } from './values';

export const AUTH_USER_KEY = 'auth.user';
export const AUTH_SESSION_KEY = 'auth.session';
export const AUTH_SETUP_SKIPPED_KEY = 'auth.setupSkipped';

export const SESSION_MS = 604_800_000;

export interface AuthUser {
  username: string;
  salt: string;
  hash: string;
  displayName: string;
  createdAt: number;
}

export interface AuthSession {
  token: string;
  expiresAt: number;
}

function asUser(v: unknown): AuthUser | null {
  if (!isObject(v)) return null;
  const { username, salt, hash, displayName, createdAt } = v;
  if (typeof username !== 'string' || typeof salt !== 'string' || typeof hash !== 'string') return null;
  return {
    username,
    salt,
    hash,
    displayName: typeof displayName === 'string' ? displayName : username,
    createdAt: isFiniteNumber(createdAt) ? createdAt : 0,
  };
}

/** Lenient: null when there is no account or the record cannot be used. */
export async function readAuthUser(): Promise<AuthUser | null> {
  return asUser(await getAppState(AUTH_USER_KEY));
}

/**
 * Strict, for decisions that must not mistake a damaged account for none: absent gives null,
 * anything stored that is not a usable record fails and stays in place.
 */
export async function readAuthUserStrict(): Promise<AuthUser | null> {
  const v = await getAppState(AUTH_USER_KEY, true);
  if (v === null) return null;
  const user = asUser(v);
  if (!user) throw invalidStateText(AUTH_USER_KEY);
  return user;
}

export const writeAuthUser = (user: AuthUser): Promise<void> => setAppState(AUTH_USER_KEY, user);
export const deleteAuthUser = (): Promise<void> => deleteAppState(AUTH_USER_KEY);

export async function readAuthSession(): Promise<AuthSession | null> {
  const v = await getAppState(AUTH_SESSION_KEY);
  if (!isObject(v) || !isFiniteNumber(v.expiresAt)) return null;
  return { token: typeof v.token === 'string' ? v.token : '', expiresAt: v.expiresAt };
}

/** Only the expiry decides; the token is kept but never compared. */
export const sessionValid = (s: AuthSession | null, now: number): boolean => s !== null && s.expiresAt > now;

function randomToken(): string {
  const bytes = new Uint8Array(32);
  crypto.getRandomValues(bytes);
  return btoa(String.fromCharCode(...bytes));
}

export const newSession = (now: number, token: string = randomToken()): AuthSession => ({ token, expiresAt: now + SESSION_MS });

export const writeAuthSession = (s: AuthSession): Promise<void> => setAppState(AUTH_SESSION_KEY, s);
export const deleteAuthSession = (): Promise<void> => deleteAppState(AUTH_SESSION_KEY);

export const readSetupSkipped = async (): Promise<boolean> => (await getAppState(AUTH_SETUP_SKIPPED_KEY)) === true;
export const writeSetupSkipped = (): Promise<void> => setAppState(AUTH_SETUP_SKIPPED_KEY, true);
