import { pbkdf2Sync } from 'node:crypto';
import { afterEach, describe, expect, it } from 'vitest';
import type { AuthSession, AuthUser } from '../../lib/state/auth';
import { changeFormErrors, enableFormErrors, errorAfterEdit, hashPassword, sameHash } from './password';
import { setAuthDeps, useAuth, WRONG_PASSWORD, type AuthDeps } from './auth';

describe('password hash', () => {
  it('equals Node’s PBKDF2-SHA-256 with 210,000 rounds over the UTF-8 bytes', async () => {
    const salt = Buffer.from('0123456789abcdef').toString('base64');
    const expected = pbkdf2Sync(Buffer.from('pässwörd', 'utf8'), Buffer.from('0123456789abcdef'), 210_000, 32, 'sha256').toString('base64');
    expect(await hashPassword('pässwörd', salt)).toBe(expected);
  });

  it.each([
    ['abc', 'abc', true],
    ['abc', 'abd', false],
    ['abc', 'abcd', false],
    ['', '', true],
  ])('%j and %j compare %s', (a, b, same) => expect(sameHash(a, b)).toBe(same));
});

function memory(over: Partial<{ user: AuthUser | null; session: AuthSession | null; skipped: boolean; data: boolean; fail: boolean }> = {}) {
  const s = { user: null as AuthUser | null, session: null as AuthSession | null, skipped: false, data: false, fail: false, ...over };
  const deps: Partial<AuthDeps> = {
    readUser: async () => {
      if (s.fail) throw new Error('database is locked');
      return s.user;
    },
    readSession: async () => s.session,
    readSetupSkipped: async () => s.skipped,
    hasUserData: async () => s.data,
    writeUser: async (u) => void (s.user = u),
    deleteUser: async () => void (s.user = null),
    writeSession: async (x) => void (s.session = x),
    deleteSession: async () => void (s.session = null),
    writeSetupSkipped: async () => void (s.skipped = true),
    hash: async (p, salt) => `${salt}:${p}`,
    salt: () => 'SALT',
    now: () => 1000,
  };
  setAuthDeps(deps);
  useAuth.setState({ phase: 'probing', hasAccount: false, warm: false, busy: false, error: null });
  return s;
}

const user: AuthUser = { username: 'ada', salt: 'S', hash: 'S:secret', displayName: 'Ada', createdAt: 1 };

describe('probe', () => {
  afterEach(() => setAuthDeps(null));

  it.each([
    ['no user and no data', {}, 'first-run', false],
    ['no user, setup skipped', { skipped: true }, 'unlocked', false],
    ['no user, notes exist', { data: true }, 'unlocked', false],
    ['user, live session', { user, session: { token: 't', expiresAt: 2000 } }, 'unlocked', true],
    ['user, expired session', { user, session: { token: 't', expiresAt: 1000 } }, 'locked', false],
    ['read failure', { fail: true }, 'unlocked', false],
  ])('%s → %s', async (_, over, phase, warm) => {
    memory(over);
    await useAuth.getState().probe();
    expect([useAuth.getState().phase, useAuth.getState().warm]).toEqual([phase, warm]);
  });
});

describe('unlock, set-up and reset', () => {
  afterEach(() => setAuthDeps(null));

  it('unlocks with a trimmed name; without "remember" the stored session goes', async () => {
    const s = memory({ user, session: { token: 'old', expiresAt: 5 } });
    expect(await useAuth.getState().unlock('ada', 'wrong', true)).toBe(false);
    expect(useAuth.getState().error).toBe(WRONG_PASSWORD);
    expect(await useAuth.getState().unlock(' ada ', 'secret', false)).toBe(true);
    expect([useAuth.getState().phase, s.session]).toEqual(['unlocked', null]);
    await useAuth.getState().unlock('ada', 'secret', true);
    expect(s.session?.expiresAt).toBe(1000 + 604_800_000);
  });

  it('creates the account with a session, changes the password, and reset keeps to the data rule', async () => {
    const s = memory();
    await useAuth.getState().createAccount(' bob ', 'pw12', ' ');
    expect(s.user).toEqual({ username: 'bob', salt: 'SALT', hash: 'SALT:pw12', displayName: 'bob', createdAt: 1000 });
    expect(useAuth.getState()).toMatchObject({ phase: 'unlocked', warm: true, hasAccount: true });
    expect(await useAuth.getState().changePassword('nope', 'next')).toBe(false);
    expect(s.user?.hash).toBe('SALT:pw12');
    expect(await useAuth.getState().changePassword('pw12', 'next')).toBe(true);
    expect(s.user?.hash).toBe('SALT:next');
    await useAuth.getState().resetAuth();
    expect([s.user, s.session, useAuth.getState().phase]).toEqual([null, null, 'first-run']);
  });

  it('skips set-up only on a first run without an account', async () => {
    const s = memory();
    await useAuth.getState().probe();
    await useAuth.getState().skipSetup();
    expect([s.skipped, useAuth.getState().phase]).toEqual([true, 'unlocked']);
  });
});

describe('form errors after an edit', () => {
  const fields = (username: string, password: string, confirm: string) => ({ username, password, confirm });
  it.each([
    ["Passwords don't match.", fields('me', 'abcd', 'abcd'), null],
    ["Passwords don't match.", fields('me', 'abcd', 'abc'), "Passwords don't match."],
    ['Pick a username.', fields('me', '', ''), null],
    ['Password needs at least 4 characters.', fields('me', 'abc', ''), 'Password needs at least 4 characters.'],
    ["Couldn't enable sign-in.", fields('me', 'abcd', 'abcd'), null],
    [null, fields('', 'ab', 'x'), null],
  ])('%j with %j becomes %j', (error, f, after) => expect(errorAfterEdit(error, enableFormErrors(f))).toBe(after));

  it('the change form answers the same way, and reports the first check first', () => {
    expect(errorAfterEdit("New passwords don't match.", changeFormErrors({ next: 'abcd', confirm: 'abcd' }))).toBeNull();
    expect(changeFormErrors({ next: 'ab', confirm: 'x' })).toEqual(['New password needs at least 4 characters.', "New passwords don't match."]);
    expect(enableFormErrors({ username: ' ', password: 'ab', confirm: 'x' })[0]).toBe('Pick a username.');
  });
});
