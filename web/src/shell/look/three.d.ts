// The 3D library ships no type declarations of its own; the energy core uses it untyped.
declare module 'three';
