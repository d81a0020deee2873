// The assistant's orb: a glowing core that breathes faster while a turn runs.
export function LumisOrb({ size = 32, busy = false }: { size?: number; busy?: boolean }) {
  return (
    <span aria-hidden data-lumis-orb className="relative inline-block shrink-0 rounded-full"
      style={{
        width: size, height: size,
        background: 'radial-gradient(circle at 35% 30%, #e0fbff 0%, #67e8f9 25%, #0891b2 60%, rgba(8,145,178,0.2) 80%, transparent 100%)',
        boxShadow: `0 0 ${size / 2}px rgba(34,211,238,0.55)`,
        animation: `vorne-pulse ${busy ? 0.8 : 2.4}s ease-in-out infinite`,
      }} />
  );
}
