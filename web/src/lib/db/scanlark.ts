// Saved repository analyses and the list of website rips (written natively, read here).
import { execute, invalidStateText, select } from '../db';

export interface ScanlarkEntry {
  repo_id: string;
  platform: string;
  model: string;
  tone: string;
  analysis: unknown;
  lenses: Record<string, unknown>;
  created_at: number;
  updated_at: number;
}

type ScanRow = Omit<ScanlarkEntry, 'analysis' | 'lenses'> & { analysis_json: string; lenses_json: string };

function parse(text: string): { ok: boolean; value?: unknown } {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}

const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);

function entry(r: ScanRow, analysis: unknown, lenses: unknown): ScanlarkEntry {
  const { analysis_json: _a, lenses_json: _l, ...rest } = r;
  return { ...rest, analysis, lenses: isObject(lenses) ? lenses : {} };
}

/** Saving again keeps the creation time and replaces the rest, saved lens results included. */
export async function saveScanlarkAnalysis(e: {
  repo_id: string;
  platform: string;
  model: string;
  tone: string;
  analysis: unknown;
  lenses?: Record<string, unknown>;
}): Promise<void> {
  const now = Date.now();
  await execute(
    'INSERT INTO scanlark_scans (repo_id, platform, model, tone, analysis_json, lenses_json, created_at, updated_at) ' +
      'VALUES ($1, $2, $3, $4, $5, $6, $7, $7) ON CONFLICT(repo_id) DO UPDATE SET platform = excluded.platform, ' +
      'model = excluded.model, tone = excluded.tone, analysis_json = excluded.analysis_json, lenses_json = excluded.lenses_json, ' +
      'updated_at = excluded.updated_at',
    [e.repo_id, e.platform, e.model, e.tone, JSON.stringify(e.analysis), JSON.stringify(e.lenses ?? {}), now],
  );
}

/** Stored lens results that do not parse are reported, never replaced. */
export async function updateScanlarkLenses(repoId: string, lenses: Record<string, unknown>): Promise<void> {
  const res = await execute(
    'UPDATE scanlark_scans SET lenses_json = $1, updated_at = $2 WHERE repo_id = $3 AND json_valid(lenses_json)',
    [JSON.stringify(lenses), Date.now(), repoId],
  );
  if (res.rowsAffected > 0) return;
  const damaged = await select('SELECT 1 FROM scanlark_scans WHERE repo_id = $1', [repoId]);
  if (damaged.length > 0) throw invalidStateText(`Scanlark analysis ${repoId}`);
}

/** One analysis, or null; a stored analysis that does not parse is an error. */
export async function getScanlarkAnalysis(repoId: string): Promise<ScanlarkEntry | null> {
  const rows = await select<ScanRow>('SELECT * FROM scanlark_scans WHERE repo_id = $1', [repoId]);
  if (!rows[0]) return null;
  const analysis = parse(rows[0].analysis_json);
  const lenses = parse(rows[0].lenses_json || '{}');
  if (!analysis.ok || !lenses.ok) throw invalidStateText(`Scanlark analysis ${repoId}`);
  return entry(rows[0], analysis.value, lenses.value);
}

/** The newest hundred; an analysis that does not parse cannot be shown and is left out. */
export async function listScanlarkAnalyses(): Promise<ScanlarkEntry[]> {
  const rows = await select<ScanRow>('SELECT * FROM scanlark_scans ORDER BY updated_at DESC LIMIT 100');
  const out: ScanlarkEntry[] = [];
  for (const r of rows) {
    const analysis = parse(r.analysis_json);
    if (!analysis.ok) continue;
    out.push(entry(r, analysis.value, parse(r.lenses_json || '{}').value));
  }
  return out;
}

export async function deleteScanlarkAnalysis(repoId: string): Promise<void> {
  await execute('DELETE FROM scanlark_scans WHERE repo_id = $1', [repoId]);
}

export const listWebsiteRips = () => select('SELECT * FROM scanlark_websites ORDER BY updated_at DESC LIMIT 100');
