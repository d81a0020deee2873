// A character's live preview on the Characters page: the figure turning slowly over two glowing
// wireframe spheres, a full spin and its selection clip when it is chosen.
/* eslint-disable @typescript-eslint/no-explicit-any */
import * as THREE from 'three';
import { GLTFLoader } from 'three/examples/jsm/loaders/GLTFLoader.js';
import { idleClip, selectionClip } from './companion';

const TURN_RATE = 0.4;
const MAX_SPIN_RATE = 9;

// Every built-in model is fetched once per page, ahead of its card.
const cache = new Map<string, Promise<any>>();
export function fetchModel(url: string): Promise<any> {
  const known = cache.get(url);
  if (known) return known;
  const p: Promise<any> = new GLTFLoader().loadAsync(url);
  p.catch(() => cache.delete(url));
  cache.set(url, p);
  return p;
}

export class PreviewScene {
  private renderer: any;
  private scene = new THREE.Scene();
  private camera = new THREE.PerspectiveCamera(35, 1, 0.1, 50);
  private pivot = new THREE.Group();
  private spheres: { mesh: any; base: Float32Array }[] = [];
  private mixer: any = null;
  private idle: any = null;
  private selection: any = null;
  private spinLeft = 0;
  private t = 0;
  private raf = 0;
  private last = 0;

  constructor(canvas: HTMLCanvasElement, color: string) {
    this.renderer = new THREE.WebGLRenderer({ canvas, alpha: true, antialias: true });
    this.renderer.setPixelRatio(Math.min(2, window.devicePixelRatio || 1));
    this.renderer.setSize(canvas.clientWidth || 160, canvas.clientHeight || 200, false);
    this.camera.aspect = (canvas.clientWidth || 160) / (canvas.clientHeight || 200);
    this.camera.position.set(0, 0.05, 3.5);
    this.camera.updateProjectionMatrix();
    this.scene.add(new THREE.AmbientLight(0xffffff, 0.7));
    const key = new THREE.DirectionalLight(0xffffff, 1.1);
    key.position.set(1, 2, 2);
    const glow = new THREE.PointLight(color, 3, 8);
    glow.position.set(0, 0.5, 1.5);
    this.scene.add(key, glow, this.pivot);
    for (const [r, o] of [[1.05, 0.22], [1.3, 0.1]] as const) {
      const geo = new THREE.IcosahedronGeometry(r, 3);
      const mesh = new THREE.Mesh(geo, new THREE.MeshBasicMaterial({ color, wireframe: true, transparent: true, opacity: o }));
      mesh.position.z = -0.6;
      this.scene.add(mesh);
      this.spheres.push({ mesh, base: Float32Array.from(geo.attributes.position.array) });
    }
  }

  async load(url: string): Promise<void> {
    const gltf = await fetchModel(url);
    // The cached scene is shared between pages; each preview animates its own copy.
    const { clone } = await import('three/examples/jsm/utils/SkeletonUtils.js');
    const model = clone(gltf.scene);
    const box = new THREE.Box3().setFromObject(model);
    const size = box.getSize(new THREE.Vector3());
    const s = 1.7 / (size.y || 1);
    model.scale.setScalar(s);
    model.position.sub(box.getCenter(new THREE.Vector3()).multiplyScalar(s));
    this.pivot.add(model);
    this.mixer = new THREE.AnimationMixer(model);
    const names = gltf.animations.map((a: any) => a.name);
    const byName = (n: string | undefined) => gltf.animations.find((a: any) => a.name === n);
    const idle = byName(idleClip(names));
    if (idle) {
      this.idle = this.mixer.clipAction(idle);
      this.idle.play();
    }
    const sel = byName(selectionClip(names));
    if (sel) {
      this.selection = this.mixer.clipAction(sel);
      this.selection.setLoop(THREE.LoopOnce, 1);
      this.selection.clampWhenFinished = true;
    }
    this.mixer.addEventListener('finished', (e: any) => {
      if (e.action !== this.selection) return;
      this.selection.fadeOut(0.3);
      this.idle?.reset().fadeIn(0.3).play();
    });
  }

  /** Chosen: one spin around and the selection clip once. */
  celebrate(): void {
    this.spinLeft = 2 * Math.PI;
    if (this.selection && this.selection !== this.idle) {
      this.idle?.fadeOut(0.2);
      this.selection.reset().fadeIn(0.2).play();
    }
  }

  start(): void {
    const tick = (now: number) => {
      this.raf = requestAnimationFrame(tick);
      const dt = this.last ? Math.min(0.1, (now - this.last) / 1000) : 1 / 60;
      this.last = now;
      this.t += dt;
      let turn = TURN_RATE * dt;
      if (this.spinLeft > 0) {
        const step = Math.min(this.spinLeft, MAX_SPIN_RATE * dt);
        this.spinLeft -= step;
        turn += step;
      }
      this.pivot.rotation.y += turn;
      this.mixer?.update(dt);
      for (const { mesh, base } of this.spheres) {
        const pos = mesh.geometry.attributes.position;
        for (let i = 0; i < pos.count; i++) {
          const x = base[i * 3];
          const y = base[i * 3 + 1];
          const z = base[i * 3 + 2];
          const n = 1 + 0.06 * Math.sin(x * 3 + this.t * 1.7) * Math.cos(y * 3 + this.t * 1.3) + 0.04 * Math.sin(z * 4 + this.t);
          pos.setXYZ(i, x * n, y * n, z * n);
        }
        pos.needsUpdate = true;
        mesh.rotation.y -= dt * 0.1;
      }
      this.renderer.render(this.scene, this.camera);
    };
    this.raf = requestAnimationFrame(tick);
  }

  dispose(): void {
    cancelAnimationFrame(this.raf);
    this.mixer?.stopAllAction();
    this.renderer.dispose();
  }
}
