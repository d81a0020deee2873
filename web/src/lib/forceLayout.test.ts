import { describe, expect, it } from 'vitest';
import { AREA_H, AREA_W, circleStart, fitViewBox, runLayout, stepLayout, type LayoutNode } from './forceLayout';

const node = (x: number, y: number, extra: Partial<LayoutNode> = {}): LayoutNode => ({ x, y, vx: 0, vy: 0, ...extra });

describe('the force layout', () => {
  it('starts on a circle of a third of the smaller side around the centre', () => {
    const [a, b] = circleStart(2);
    expect(a.x).toBeCloseTo(AREA_W / 2 + AREA_H / 3);
    expect(b.x).toBeCloseTo(AREA_W / 2 - AREA_H / 3);
    expect(a.y).toBeCloseTo(AREA_H / 2);
  });

  it('separates coincident nodes, leaves fixed ones, keeps all inside the area and caps the speed', () => {
    const nodes = [node(500, 350), node(500, 350), node(45, 45, { fixed: true }), node(960, 660)];
    stepLayout(nodes, []);
    expect(Math.hypot(nodes[0].x - nodes[1].x, nodes[0].y - nodes[1].y)).toBeGreaterThan(1);
    expect([nodes[2].x, nodes[2].y]).toEqual([45, 45]);
    for (const n of nodes) {
      expect(Math.abs(n.vx)).toBeLessThanOrEqual(30);
      expect(n.x).toBeGreaterThanOrEqual(40);
      expect(n.x).toBeLessThanOrEqual(AREA_W - 40);
      expect(n.y).toBeLessThanOrEqual(AREA_H - 40);
    }
  });

  it('settles a linked pair near the spring length, and an anchored node at its anchor', () => {
    const pair = [node(300, 350), node(700, 350)];
    for (let i = 0; i < 600; i++) stepLayout(pair, [[0, 1]]);
    const d = Math.hypot(pair[0].x - pair[1].x, pair[0].y - pair[1].y);
    expect(d).toBeGreaterThan(110);
    expect(d).toBeLessThan(200);
    const anchored = [node(500, 350, { anchor: { x: 200, y: 200 } })];
    for (let i = 0; i < 280; i++) stepLayout(anchored, []);
    expect(anchored[0].x).toBeCloseTo(200, 0);
  });

  it('runs at once with reduced motion, else one step a frame until settled or out of frames', () => {
    let frames = 0;
    runLayout(circleStart(5), [], { reducedMotion: true, onFrame: () => frames++, frame: () => { throw new Error('no frames'); } });
    expect(frames).toBe(1);

    const queue: (() => void)[] = [];
    let drawn = 0;
    const nodes = circleStart(6).map((n, i) => ({ ...n, anchor: i === 0 ? { x: 100, y: 100 } : null }));
    runLayout(nodes, [[0, 1]], { reducedMotion: false, onFrame: () => drawn++, frame: (cb) => queue.push(cb), cancelFrame: () => {} });
    while (queue.length) queue.shift()!();
    expect(drawn).toBeGreaterThan(1);
    expect(drawn).toBeLessThanOrEqual(400);
  });

  it('fits the view box around the nodes with the margin', () => {
    expect(fitViewBox([{ x: 100, y: 200 }, { x: 300, y: 250 }], 80)).toBe('20 120 360 210');
    expect(fitViewBox([], 80)).toBe(`0 0 ${AREA_W} ${AREA_H}`);
  });
});
