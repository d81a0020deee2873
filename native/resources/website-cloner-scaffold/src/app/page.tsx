export default function Home() {
  return (
    <main className="placeholder">
      <p>The clone is being built. Sections appear here as they are assembled.</p>
    </main>
  );
}
