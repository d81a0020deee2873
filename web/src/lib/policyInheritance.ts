// For tests of nested frames: a frame made from `srcdoc` or from a blob: URL keeps the policy of
// the document that made it besides its own, so the outer policy must allow what the inner loads.

const directives = (policy: string) =>
  new Map(policy.split(';').map((d) => d.trim().split(/\s+/)).filter((d) => d[0]).map(([name, ...sources]) => [name, sources]));

/** The sources of `inner` that `outer` refuses, as "directive source", leaving out `own` directives. */
export function refusedByOuter(outer: string, inner: string, own: string[]): string[] {
  const out = directives(outer);
  const refused: string[] = [];
  for (const [name, sources] of directives(inner)) {
    if (own.includes(name)) continue;
    const allowed = out.get(name) ?? out.get('default-src') ?? [];
    for (const s of sources) if (s !== "'none'" && !allowed.includes(s)) refused.push(`${name} ${s}`);
  }
  return refused;
}
