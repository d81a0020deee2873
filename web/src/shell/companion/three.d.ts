// The 3D library ships no type declarations of its own; the companion's scene uses it untyped.
declare module 'three';
declare module 'three/examples/jsm/loaders/GLTFLoader.js';
declare module 'three/examples/jsm/utils/SkeletonUtils.js';
