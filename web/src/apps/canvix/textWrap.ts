// Line breaking of text layers: a layer's width is its box, and a line that plainly does not fit
// breaks between words. "Plainly": widths set from an estimate (an agent's text, the text tool's
// default box) may be a little short, and those lines stay whole.

export type Measure = (text: string) => number;

/** Breaks each line that runs past `width` by more than the slack between words, greedily. */
export function wrapLines(lines: string[], width: number, fontSize: number, measure: Measure): string[] {
  if (!(width > 0)) return lines;
  const limit = width + Math.max(fontSize, width * 0.12);
  const out: string[] = [];
  for (const line of lines) {
    if (measure(line) <= limit) {
      out.push(line);
      continue;
    }
    let current = '';
    for (const word of line.split(/ +/)) {
      const next = current ? `${current} ${word}` : word;
      if (current && measure(next) > width) {
        out.push(current);
        current = word;
      } else current = next;
    }
    out.push(current);
  }
  return out;
}

let context: CanvasRenderingContext2D | null | undefined;

/** A measure of text in the given font, or null where no canvas exists (tests, workers). */
export function canvasMeasure(font: string, letterSpacing = 0): Measure | null {
  if (context === undefined) {
    try {
      context = typeof document === 'undefined' ? null : document.createElement('canvas').getContext('2d');
    } catch {
      context = null;
    }
  }
  const ctx = context;
  if (!ctx) return null;
  return (text) => {
    ctx.font = font;
    return ctx.measureText(text).width + letterSpacing * text.length;
  };
}
