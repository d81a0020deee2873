// The 32-bit FNV-1a hash of a plug-in id's UTF-8 bytes, as eight lower-case hexadecimal digits:
// it keeps community app and command ids short and free of the id's own characters.
export function fnv1a(text: string): string {
  let h = 0x811c9dc5;
  for (const byte of new TextEncoder().encode(text)) {
    h ^= byte;
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h.toString(16).padStart(8, '0');
}
