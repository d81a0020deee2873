// Version ranges as manifests write them: "||" alternatives of space-separated comparators.
type Triple = [number, number, number];

function parse(v: string): Triple | null {
  const m = /^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:-[0-9A-Za-z.-]+)?$/.exec(v);
  return m ? [Number(m[1]), Number(m[2]), Number(m[3])] : null;
}

const cmp = (a: Triple, b: Triple) => a[0] - b[0] || a[1] - b[1] || a[2] - b[2];

function comparatorHolds(c: string, v: Triple): boolean {
  if (c === '*' || c === 'latest') return true;
  const m = /^(\^|~|>=|<=|>|<|=)?(.+)$/.exec(c);
  if (!m) return false;
  const want = parse(m[2]);
  if (!want) return false;
  const d = cmp(v, want);
  switch (m[1]) {
    case '^': {
      const upper: Triple = want[0] > 0 ? [want[0] + 1, 0, 0] : want[1] > 0 ? [0, want[1] + 1, 0] : [0, 0, want[2] + 1];
      return d >= 0 && cmp(v, upper) < 0;
    }
    case '~':
      return d >= 0 && cmp(v, [want[0], want[1] + 1, 0]) < 0;
    case '>=': return d >= 0;
    case '<=': return d <= 0;
    case '>': return d > 0;
    case '<': return d < 0;
    default: return d === 0;
  }
}

/** Whether `version` lies in `range`; a malformed range or version never matches. */
export function satisfies(version: string, range: string): boolean {
  const v = parse(version);
  if (!v) return false;
  return range.split('||').some((alt) => {
    const parts = alt.trim().split(/\s+/).filter(Boolean);
    return parts.length > 0 && parts.every((c) => comparatorHolds(c, v));
  });
}
