/** The Home page. */
export default function HomeWorkspace() {
  return (
    <section className="workspace-page" aria-label="Home">
      <h1 className="workspace-title">Home</h1>
    </section>
  );
}
