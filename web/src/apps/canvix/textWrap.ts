// Line breaking of text layers: a layer's width is its box, and a line that plainly does not fit
// breaks between words. "Plainly": widths set from an estimate (an agent's text, the text tool's
// default box) may be a little short, and those lines stay whole.
import type { Shape } from './types';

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

export const transformText = (t: string, c: Shape['textCase']) =>
  c === 'upper' ? t.toUpperCase() : c === 'lower' ? t.toLowerCase() : c === 'title' ? t.replace(/\b\w/g, (m) => m.toUpperCase()) : t;

export const textFont = (s: Shape) => `${s.fontWeight ?? 400} ${s.fontSize ?? 16}px ${s.fontFamily ?? 'Inter, system-ui, sans-serif'}`;

/** The lines a text layer draws: its own lines, each broken to the box's width. */
export function textLines(s: Shape, measure: Measure | null = canvasMeasure(textFont(s), s.letterSpacing ?? 0)): string[] {
  const given = transformText(s.text ?? '', s.textCase).split('\n');
  return measure ? wrapLines(given, Math.abs(s.w), s.fontSize ?? 16, measure) : given;
}

/**
 * A text layer grows in height to hold every line it draws, so that its box (selected, hit,
 * exported) holds its words; it never shrinks below the height it was given.
 */
export function fitTextHeight(s: Shape, measure?: Measure | null): Shape {
  if (s.kind !== 'text') return s;
  const need = textLines(s, measure === undefined ? canvasMeasure(textFont(s), s.letterSpacing ?? 0) : measure).length * (s.lineHeight ?? 1.25) * (s.fontSize ?? 16);
  return need > Math.abs(s.h) + 0.01 ? { ...s, h: need } : s;
}
