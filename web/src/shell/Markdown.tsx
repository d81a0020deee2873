// A small Markdown renderer for the shell's own texts: headings, paragraphs, lists, tables, code
// blocks, inline code and bold. Only trusted, bundled text goes through it.
import type { ReactNode } from 'react';
import { LongText } from './longText/LongText';

function inline(text: string): ReactNode[] {
  const out: ReactNode[] = [];
  const re = /(`[^`]+`|\*\*[^*]+\*\*)/g;
  let last = 0;
  for (const m of text.matchAll(re)) {
    if (m.index! > last) out.push(text.slice(last, m.index));
    const t = m[0];
    out.push(
      t.startsWith('`') ? (
        <code key={m.index} className="rounded bg-white/10 px-1 font-mono text-[0.9em]">{t.slice(1, -1)}</code>
      ) : (
        <strong key={m.index} className="font-semibold text-fg">{t.slice(2, -2)}</strong>
      ),
    );
    last = m.index! + t.length;
  }
  if (last < text.length) out.push(text.slice(last));
  return out;
}

const cells = (row: string) => row.trim().replace(/^\||\|$/g, '').split('|').map((c) => c.trim());

// A long text is drawn a piece at a time, its rest behind "Show all".
const piece = (source: string) => <Blocks source={source} />;

export function Markdown({ source }: { source: string }) {
  return <LongText className="text-sm text-fg-dim" text={source} piece={piece} />;
}

function Blocks({ source }: { source: string }) {
  const lines = source.split('\n');
  const blocks: ReactNode[] = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    const key = blocks.length;
    if (line.trim() === '') {
      i++;
    } else if (line.startsWith('```')) {
      const code: string[] = [];
      for (i++; i < lines.length && !lines[i].startsWith('```'); i++) code.push(lines[i]);
      i++;
      blocks.push(
        <pre key={key} className="my-3 overflow-x-auto rounded-md bg-black/40 p-3 font-mono text-xs text-fg">{code.join('\n')}</pre>,
      );
    } else if (/^#{1,3} /.test(line)) {
      const level = line.indexOf(' ');
      const text = inline(line.slice(level + 1));
      blocks.push(
        level === 1 ? (
          <h2 key={key} className="mb-2 mt-5 text-lg font-semibold text-fg first:mt-0">{text}</h2>
        ) : (
          <h3 key={key} className="mb-1 mt-4 text-sm font-semibold text-fg">{text}</h3>
        ),
      );
      i++;
    } else if (line.startsWith('- ')) {
      const items: string[] = [];
      for (; i < lines.length && lines[i].startsWith('- '); i++) items.push(lines[i].slice(2));
      blocks.push(
        <ul key={key} className="my-2 list-disc space-y-1 pl-5">
          {items.map((t, j) => <li key={j}>{inline(t)}</li>)}
        </ul>,
      );
    } else if (line.startsWith('|')) {
      const rows: string[][] = [];
      for (; i < lines.length && lines[i].startsWith('|'); i++) {
        if (!/^\|[\s:|-]+\|$/.test(lines[i].trim())) rows.push(cells(lines[i]));
      }
      const [head, ...body] = rows;
      blocks.push(
        <table key={key} className="my-3 w-full border-collapse text-left text-xs">
          <thead>
            <tr>{head.map((c, j) => <th key={j} className="border-b border-line px-2 py-1 font-semibold text-fg">{inline(c)}</th>)}</tr>
          </thead>
          <tbody>
            {body.map((r, j) => (
              <tr key={j}>{r.map((c, k) => <td key={k} className="border-b border-line/40 px-2 py-1">{inline(c)}</td>)}</tr>
            ))}
          </tbody>
        </table>,
      );
    } else {
      const para: string[] = [];
      for (; i < lines.length && lines[i].trim() !== '' && !/^(#{1,3} |- |\||```)/.test(lines[i]); i++) para.push(lines[i]);
      blocks.push(<p key={key} className="my-2 leading-relaxed">{inline(para.join(' '))}</p>);
    }
  }
  return blocks;
}
