// Password hashing for the sign-in lock: PBKDF2-SHA-256 through the page's WebCrypto, and a
// comparison that takes the same time wherever two hashes differ.
export const PBKDF2_ITERATIONS = 210_000;
export const SALT_BYTES = 16;
export const MIN_PASSWORD = 4;
export const MAX_USERNAME = 64;

export function toBase64(bytes: Uint8Array): string {
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s);
}

export function fromBase64(text: string): Uint8Array {
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

export function newSalt(): string {
  const salt = new Uint8Array(SALT_BYTES);
  crypto.getRandomValues(salt);
  return toBase64(salt);
}

/** The Base64 text of the 32-byte PBKDF2-SHA-256 result over the password's UTF-8 bytes. */
export async function hashPassword(password: string, saltB64: string, iterations = PBKDF2_ITERATIONS): Promise<string> {
  const key = await crypto.subtle.importKey('raw', new TextEncoder().encode(password), 'PBKDF2', false, ['deriveBits']);
  const salt = fromBase64(saltB64);
  const bits = await crypto.subtle.deriveBits(
    { name: 'PBKDF2', hash: 'SHA-256', salt: salt as BufferSource, iterations },
    key,
    256,
  );
  return toBase64(new Uint8Array(bits));
}

/** Equal texts only; the time taken does not depend on where they first differ. */
export function sameHash(a: string, b: string): boolean {
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a.charCodeAt(i) ^ b.charCodeAt(i);
  return diff === 0;
}

/** What the form to turn sign-in on finds wrong, in the order it is told. */
export function enableFormErrors(f: { username: string; password: string; confirm: string }): string[] {
  const out: string[] = [];
  if (!f.username.trim()) out.push('Pick a username.');
  if (f.password.length < MIN_PASSWORD) out.push(`Password needs at least ${MIN_PASSWORD} characters.`);
  if (f.password !== f.confirm) out.push("Passwords don't match.");
  return out;
}

/** What the form to change the password finds wrong, in the order it is told. */
export function changeFormErrors(f: { next: string; confirm: string }): string[] {
  const out: string[] = [];
  if (f.next.length < MIN_PASSWORD) out.push(`New password needs at least ${MIN_PASSWORD} characters.`);
  if (f.next !== f.confirm) out.push("New passwords don't match.");
  return out;
}

/** After an edit of the fields: the error shown stays only while what it says is still so. */
export const errorAfterEdit = (error: string | null, failing: readonly string[]): string | null =>
  error !== null && failing.includes(error) ? error : null;
