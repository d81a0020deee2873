// What each archive item contributes to the semantic index, its hash, and the vector arithmetic.
export type EntityKind = 'note' | 'chat' | 'asset';

export const noteEmbeddingText = (title: string, plaintext: string) => `${title || 'Untitled'}\n${plaintext}`.trim();
export const chatEmbeddingText = (title: string | null | undefined, searchable: string | null | undefined) =>
  `${title || 'Untitled chat'}\n${searchable ?? ''}`.trim();
export const assetText = (title: string, originalName: string, tags: string[]) =>
  [title, originalName, ...tags].filter((s) => s && s.trim()).join('\n').trim();

/** SHA-1 of the UTF-8 text, as 40 lower-case hexadecimal digits. */
export async function sha1Hex(text: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-1', new TextEncoder().encode(text));
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

/** The little-endian float bytes of a stored vector as numbers. */
export function floatsOf(bytes: Uint8Array): Float32Array {
  const n = bytes.length >> 2;
  const view = new DataView(bytes.buffer, bytes.byteOffset, n * 4);
  const out = new Float32Array(n);
  for (let i = 0; i < n; i++) out[i] = view.getFloat32(i * 4, true);
  return out;
}

export function bytesOf(floats: Float32Array | readonly number[]): Uint8Array {
  const out = new Uint8Array(floats.length * 4);
  const view = new DataView(out.buffer);
  for (let i = 0; i < floats.length; i++) view.setFloat32(i * 4, floats[i], true);
  return out;
}

/** Dot product; vectors of different length score 0. */
export function dot(a: Float32Array, b: Float32Array): number {
  const n = a.length;
  if (n !== b.length) return 0;
  // Four running sums keep the loop from waiting on one addition at a time.
  let s0 = 0;
  let s1 = 0;
  let s2 = 0;
  let s3 = 0;
  let i = 0;
  for (; i + 3 < n; i += 4) {
    s0 += a[i] * b[i];
    s1 += a[i + 1] * b[i + 1];
    s2 += a[i + 2] * b[i + 2];
    s3 += a[i + 3] * b[i + 3];
  }
  for (; i < n; i++) s0 += a[i] * b[i];
  return s0 + s1 + s2 + s3;
}

/** Dot product over the shorter length (the graph's pairing). */
export function dotShorter(a: Float32Array, b: Float32Array): number {
  const n = Math.min(a.length, b.length);
  let s = 0;
  for (let i = 0; i < n; i++) s += a[i] * b[i];
  return s;
}

export interface Scored {
  kind: string;
  id: string;
  score: number;
}

/** The stored vectors scoring at least `min` against the query, best first, at most k. */
export function rankVectors(query: Float32Array, stored: { kind: string; id: string; vector: Float32Array }[], k: number, min: number): Scored[] {
  const out: Scored[] = [];
  for (const s of stored) {
    const score = dot(query, s.vector);
    if (score >= min) out.push({ kind: s.kind, id: s.id, score });
  }
  return out.sort((a, b) => b.score - a.score).slice(0, k);
}
