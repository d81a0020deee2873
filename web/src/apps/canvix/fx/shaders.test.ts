import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { EFFECTS } from './catalog';
import { fragmentSource, VERTEX_SHADER } from './glsl';

// Every effect's complete fragment program must compile as GLSL ES 3.00.
const dir = mkdtempSync(join(tmpdir(), 'fx-glsl-'));
afterAll(() => rmSync(dir, { recursive: true, force: true }));

function validate(name: string, source: string): string {
  const file = join(dir, name);
  writeFileSync(file, source);
  try {
    execFileSync('glslangValidator', [file], { encoding: 'utf8' });
    return '';
  } catch (e) {
    return String((e as { stdout?: string }).stdout || e);
  }
}

describe('effect shaders', () => {
  it('registers 52 effects with unique ids', () => {
    expect(EFFECTS).toHaveLength(52);
    expect(new Set(EFFECTS.map((e) => e.id)).size).toBe(52);
  });
  it('compiles the vertex shader', () => expect(validate('fx.vert', VERTEX_SHADER)).toBe(''));
  it.each(EFFECTS.map((e) => [e.id, e] as const))('compiles %s', (id, effect) => {
    expect(validate(`${id}.frag`, fragmentSource(effect))).toBe('');
  });
  it('reports a faulty body', () => {
    expect(validate('bad.frag', fragmentSource(EFFECTS[0], 'vec4 fxMain(vec2 uv) { return undefinedThing; }'))).toMatch(/undefinedThing/);
  });
});
