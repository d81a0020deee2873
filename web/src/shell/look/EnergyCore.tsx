// The energy core: a noisy wireframe sphere inside a larger shell and a particle cloud that
// assembles around it ("launch") or stays assembled ("idle"); sparks push the particles out.
// A core that cannot render removes itself and leaves the rest of the screen.
/* eslint-disable @typescript-eslint/no-explicit-any */
import { useEffect, useRef, useState } from 'react';
import * as THREE from 'three';
import { corePalette, currentEnergy, particleCount, type CoreMode } from './energy';

export interface EnergyCoreProps {
  mode: CoreMode;
  reducedMotion?: boolean;
  particles?: number;
  hue?: number | null;
  /** Follows the pointer with a slight tilt. */
  tilt?: boolean;
  /** Draws nothing meanwhile: it cannot be seen. */
  paused?: boolean;
  className?: string;
}

const ASSEMBLE_MS = 1800;

function displace(geo: any, base: Float32Array, t: number, amount: number): void {
  const pos = geo.attributes.position as any;
  for (let i = 0; i < pos.count; i++) {
    const x = base[i * 3], y = base[i * 3 + 1], z = base[i * 3 + 2];
    const n = Math.sin(x * 3.1 + t * 1.3) * Math.sin(y * 2.7 + t * 0.9) * Math.sin(z * 3.3 + t * 1.1);
    const k = 1 + n * amount;
    pos.setXYZ(i, x * k, y * k, z * k);
  }
  pos.needsUpdate = true;
}

export function EnergyCore({ mode, reducedMotion = false, particles, hue, tilt = false, paused = false, className = '' }: EnergyCoreProps) {
  const host = useRef<HTMLDivElement>(null);
  const [failed, setFailed] = useState(false);
  const pausedRef = useRef(paused);
  pausedRef.current = paused;
  const wake = useRef<(() => void) | null>(null);
  useEffect(() => {
    if (!paused) wake.current?.();
  }, [paused]);

  useEffect(() => {
    const el = host.current;
    if (!el || failed) return;
    let renderer: any;
    try {
      renderer = new THREE.WebGLRenderer({ alpha: true, antialias: true });
    } catch (e) {
      console.error('[vorne] energy core failed', e);
      setFailed(true);
      return;
    }
    const palette = corePalette(hue);
    renderer.setPixelRatio(Math.min(2, window.devicePixelRatio || 1));
    el.appendChild(renderer.domElement);
    const scene = new THREE.Scene();
    const camera = new THREE.PerspectiveCamera(45, 1, 0.1, 100);
    camera.position.z = 7;

    const coreGeo = new THREE.IcosahedronGeometry(1, 4);
    const coreBase = Float32Array.from(coreGeo.attributes.position.array as Float32Array);
    const core = new THREE.Mesh(coreGeo, new THREE.MeshBasicMaterial({ color: palette.mid, wireframe: true, transparent: true, opacity: 0.85 }));
    const glow = new THREE.Mesh(new THREE.SphereGeometry(0.55, 24, 24), new THREE.MeshBasicMaterial({ color: palette.hot }));
    const shellGeo = new THREE.IcosahedronGeometry(1.7, 3);
    const shellBase = Float32Array.from(shellGeo.attributes.position.array as Float32Array);
    const shell = new THREE.Mesh(shellGeo, new THREE.MeshBasicMaterial({ color: palette.rim, wireframe: true, transparent: true, opacity: 0.25 }));
    const halo = new THREE.Mesh(new THREE.SphereGeometry(1.25, 24, 24), new THREE.MeshBasicMaterial({ color: palette.low, transparent: true, opacity: 0.5 }));
    scene.add(halo, core, glow, shell);

    const count = particles ?? particleCount(mode, reducedMotion, false);
    const target = new Float32Array(count * 3);
    const start = new Float32Array(count * 3);
    for (let i = 0; i < count; i++) {
      const u = Math.random() * 2 - 1, a = Math.random() * Math.PI * 2;
      const r = Math.sqrt(1 - u * u);
      const rad = 2.05 + Math.random() * 0.5;
      target.set([r * Math.cos(a) * rad, r * Math.sin(a) * rad, u * rad], i * 3);
      const far = 9 + Math.random() * 8;
      start.set([r * Math.cos(a) * far, r * Math.sin(a) * far, u * far], i * 3);
    }
    const pGeo = new THREE.BufferGeometry();
    pGeo.setAttribute('position', new THREE.BufferAttribute(mode === 'launch' ? start.slice() : target.slice(), 3));
    const pMat = new THREE.PointsMaterial({ color: palette.particles, size: 0.045, transparent: true, opacity: 0.9 });
    const cloud = new THREE.Points(pGeo, pMat);
    scene.add(cloud);

    let pointer = { x: 0, y: 0 };
    const onMove = (e: PointerEvent) => (pointer = { x: e.clientX / window.innerWidth - 0.5, y: e.clientY / window.innerHeight - 0.5 });
    if (tilt) window.addEventListener('pointermove', onMove);

    const resize = () => {
      const w = el.clientWidth || 1, h = el.clientHeight || 1;
      renderer.setSize(w, h, false);
      renderer.domElement.style.width = '100%';
      renderer.domElement.style.height = '100%';
      camera.aspect = w / h;
      camera.updateProjectionMatrix();
    };
    resize();
    const ro = new ResizeObserver(resize);
    ro.observe(el);

    const began = performance.now();
    let frame = 0;
    const draw = (now: number) => {
      if (pausedRef.current) {
        frame = 0;
        return;
      }
      frame = requestAnimationFrame(draw);
      try {
        const t = reducedMotion ? 0 : (now - began) / 1000;
        const energy = currentEnergy(now);
        displace(coreGeo, coreBase, t, 0.08 + energy * 0.05);
        displace(shellGeo, shellBase, t * 0.6, 0.05);
        core.rotation.y = t * 0.25;
        shell.rotation.y = -t * 0.12;
        shell.rotation.x = t * 0.07;
        const k = mode === 'launch' ? Math.min(1, (now - began) / ASSEMBLE_MS) : 1;
        const ease = 1 - Math.pow(1 - k, 3);
        const pos = pGeo.attributes.position as any;
        const push = 1 + energy * 0.18;
        for (let i = 0; i < count * 3; i++) pos.array[i] = (start[i] + (target[i] - start[i]) * ease) * (ease === 1 ? push : 1);
        pos.needsUpdate = true;
        cloud.rotation.y = t * 0.08;
        pMat.size = 0.045 + energy * 0.02;
        if (tilt) {
          scene.rotation.y = pointer.x * 0.25;
          scene.rotation.x = pointer.y * 0.2;
        }
        renderer.render(scene, camera);
      } catch (e) {
        cancelAnimationFrame(frame);
        console.error('[vorne] energy core failed', e);
        setFailed(true);
      }
    };
    frame = requestAnimationFrame(draw);
    wake.current = () => {
      if (!frame) frame = requestAnimationFrame(draw);
    };

    return () => {
      wake.current = null;
      cancelAnimationFrame(frame);
      ro.disconnect();
      window.removeEventListener('pointermove', onMove);
      scene.traverse((o: any) => {
        const m = o;
        m.geometry?.dispose();
        m.material?.dispose?.();
      });
      renderer.dispose();
      renderer.domElement.remove();
    };
  }, [mode, reducedMotion, particles, hue, tilt, failed]);

  if (failed) return null;
  return <div ref={host} className={className} data-energy-core={mode} aria-hidden />;
}
