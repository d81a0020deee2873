// Keys of the Canvix studio: the project registry and each project's document. Everything here is
// read strictly: a damaged value stops the studio rather than being replaced by an empty one.
import { getAppState, setAppState, setCanvixStateAtomic } from '../db';
import { isFiniteNumber, isObject } from './values';

export const CANVIX_PROJECTS_KEY = 'canvix.projects';
export const CANVIX_LEGACY_DOC_KEY = 'canvix.doc';

export const CANVIX_LIST_INVALID =
  'The Canvix project list is invalid. Restore a database backup; it has not been overwritten.';

export type CanvixKind = 'design' | 'fx' | 'model';
export const CANVIX_KINDS: readonly CanvixKind[] = ['design', 'fx', 'model'];

export interface CanvixEntry {
  id: string;
  name: string;
  createdAt: number;
  updatedAt: number;
  kind?: CanvixKind;
}

// 26 Crockford base-32 characters in either case; the first one keeps the time within 48 bits.
const ULID_RE = /^[0-7][0-9A-HJKMNP-TV-Z]{25}$/i;
export const isUlid = (v: unknown): v is string => typeof v === 'string' && ULID_RE.test(v);

export const projectKind = (e: CanvixEntry): CanvixKind => e.kind ?? 'design';

/** The registry's entries, or the invalid-list error when any entry breaks the rules. */
export function validateCanvixRegistry(value: unknown): CanvixEntry[] {
  if (!isObject(value) || !Array.isArray(value.registry)) throw CANVIX_LIST_INVALID;
  const seen = new Set<string>();
  return value.registry.map((e): CanvixEntry => {
    if (!isObject(e) || !isUlid(e.id) || typeof e.name !== 'string') throw CANVIX_LIST_INVALID;
    if (!isFiniteNumber(e.createdAt) || !isFiniteNumber(e.updatedAt)) throw CANVIX_LIST_INVALID;
    if (e.kind !== undefined && !CANVIX_KINDS.includes(e.kind as CanvixKind)) throw CANVIX_LIST_INVALID;
    const id = e.id.toUpperCase();
    if (seen.has(id)) throw CANVIX_LIST_INVALID;
    seen.add(id);
    const entry: CanvixEntry = { id: e.id, name: e.name, createdAt: e.createdAt, updatedAt: e.updatedAt };
    if (e.kind !== undefined) entry.kind = e.kind as CanvixKind;
    return entry;
  });
}

/** Null when no registry was ever stored; a damaged one fails and stays as it is. */
export async function readCanvixProjects(): Promise<CanvixEntry[] | null> {
  const v = await getAppState(CANVIX_PROJECTS_KEY, true);
  return v === null ? null : validateCanvixRegistry(v);
}

/** Renames and touches: a plain write, refused before writing when the list would be invalid. */
export async function writeCanvixProjects(registry: CanvixEntry[]): Promise<void> {
  validateCanvixRegistry({ registry });
  await setAppState(CANVIX_PROJECTS_KEY, { registry });
}

const DOC_PREFIX: Record<CanvixKind, string> = { design: 'canvix.project.', fx: 'canvix.fx.', model: 'canvix.model.' };

export function canvixDocKey(kind: CanvixKind, id: string): string {
  if (!isUlid(id)) throw `Not a Canvix project id: ${id}`;
  return DOC_PREFIX[kind] + id;
}

/** A project's document, strictly: absent gives null, unreadable text or a stored null fails. */
export const readCanvixDocument = <T = unknown>(kind: CanvixKind, id: string): Promise<T | null> =>
  getAppState<T>(canvixDocKey(kind, id), true);

export interface CanvixDocWrite {
  key: string;
  value: unknown;
}

/**
 * Creation, deletion and migration: the document writes and the new registry in one native
 * transaction (a null value deletes its key).
 */
export async function commitCanvix(docWrites: CanvixDocWrite[], registry: CanvixEntry[]): Promise<void> {
  validateCanvixRegistry({ registry });
  await setCanvixStateAtomic([...docWrites, { key: CANVIX_PROJECTS_KEY, value: { registry } }]);
}

/** The single document of older versions, read only while no registry exists. */
export const readLegacyCanvixDoc = (): Promise<unknown> => getAppState(CANVIX_LEGACY_DOC_KEY, true);

/** The three document keys of a project, for deleting it. */
export const canvixDocKeys = (id: string): string[] => CANVIX_KINDS.map((k) => canvixDocKey(k, id));
