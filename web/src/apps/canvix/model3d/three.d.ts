// The 3D library ships no type declarations of its own; the model builder uses it untyped.
declare module 'three';
declare module 'three/examples/jsm/controls/OrbitControls.js';
declare module 'three/examples/jsm/geometries/RoundedBoxGeometry.js';
