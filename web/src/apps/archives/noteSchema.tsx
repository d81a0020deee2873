// The note editor's block schema (the component's blocks and the callout), and the check that a
// body builds in it: a block that would not build is shown as its text instead of the whole note
// failing to open.
import { BlockNoteEditor, BlockNoteSchema, blockToNode, defaultBlockSpecs } from '@blocknote/core';
import { createReactBlockSpec } from '@blocknote/react';
import { calloutEmoji, nextCalloutColor } from './ai';
import { blockText } from './notes';

const CALLOUT_TINT: Record<string, string> = {
  green: 'border-[#4ade80]/50 bg-[#4ade80]/10',
  cyan: 'border-[#22d3ee]/50 bg-[#22d3ee]/10',
  yellow: 'border-[#facc15]/50 bg-[#facc15]/10',
  magenta: 'border-[#e879f9]/50 bg-[#e879f9]/10',
  violet: 'border-[#a78bfa]/50 bg-[#a78bfa]/10',
};

const Callout = createReactBlockSpec(
  { type: 'callout', propSchema: { color: { default: 'green' as string } }, content: 'inline' },
  {
    render: ({ block, editor, contentRef }) => {
      const color = String(block.props.color);
      return (
        <div className={`flex w-full items-start gap-2 rounded-lg border px-3 py-2 ${CALLOUT_TINT[color] ?? CALLOUT_TINT.green}`}
          data-callout={color}>
          <button type="button" contentEditable={false} title="Change callout color" aria-label="Change callout color"
            className="select-none text-base leading-6" data-callout-emoji
            onMouseDown={(e) => e.preventDefault()}
            onClick={() => editor.updateBlock(block, { props: { color: nextCalloutColor(color) } })}>
            {calloutEmoji(color)}
          </button>
          <div className="min-w-0 flex-1" ref={contentRef} />
        </div>
      );
    },
  },
);

export const schema = BlockNoteSchema.create({ blockSpecs: { ...defaultBlockSpecs, callout: Callout() } });

// One editor that is never shown, for its document schema.
let checker: BlockNoteEditor<never, never, never> | null = null;
const pmSchema = () => (checker ??= BlockNoteEditor.create({ schema }) as unknown as BlockNoteEditor<never, never, never>).pmSchema;

type Loose = { id?: unknown; type?: unknown; props?: unknown; content?: unknown; children?: unknown };

function builds(block: Loose): boolean {
  try {
    blockToNode(block as never, pmSchema()).check();
    return true;
  } catch {
    return false;
  }
}

// The editor's code mark excludes every other mark, a link included: a code run keeps only its code,
// code inside a link becomes the link's plain text.
function repairedInline(content: unknown, inLink = false): unknown {
  if (!Array.isArray(content)) return content;
  return content.map((it) => {
    if (!it || typeof it !== 'object') return it;
    const item = it as { type?: unknown; styles?: Record<string, unknown>; content?: unknown };
    if (item.type === 'link') return { ...item, content: repairedInline(item.content, true) };
    if (item.styles?.code !== true) return it;
    if (inLink) {
      const { code: _code, ...rest } = item.styles;
      return { ...item, styles: rest };
    }
    return { ...item, styles: { code: true } };
  });
}

function repaired(block: Loose): Loose {
  const c = block.content;
  if (c && typeof c === 'object' && !Array.isArray(c) && Array.isArray((c as { rows?: unknown }).rows)) {
    const table = c as { rows: { cells?: unknown }[] };
    const rows = table.rows.map((r) => ({
      ...r,
      cells: Array.isArray(r?.cells) ? r.cells.map((cell) => (cell && typeof cell === 'object' && !Array.isArray(cell) ? { ...cell, content: repairedInline((cell as { content?: unknown }).content) } : repairedInline(cell))) : r?.cells,
    }));
    return { ...block, content: { ...table, rows } };
  }
  return { ...block, content: repairedInline(c) };
}

/**
 * The blocks as the editor can build them, and how many had to change: a block whose marks clash
 * keeps its text with the marks that can stand together; one that still does not build becomes a
 * paragraph of its text. Children are checked on their own. Blocks that build are returned as they are.
 */
export function fitBlocks<T>(blocks: readonly T[]): { blocks: T[]; changed: number } {
  let changed = 0;
  const fit = (raw: Loose): Loose => {
    if (builds(raw)) return raw;
    const children = Array.isArray(raw.children) ? (raw.children as Loose[]).map(fit) : [];
    const own = { ...raw, children };
    if (builds(own)) return own;
    changed++;
    const mended = repaired(own);
    if (builds(mended)) return mended;
    const text = blockText(raw as Record<string, unknown>);
    const fallback: Loose = { id: raw.id, type: 'paragraph', props: {}, content: text ? [{ type: 'text', text, styles: {} }] : [], children };
    if (builds(fallback)) return fallback;
    return { ...fallback, children: [] };
  };
  const out = blocks.map((b) => (b && typeof b === 'object' ? (fit(b as Loose) as T) : b));
  return { blocks: out, changed };
}
