/** The Tests page. */
export default function TestsHome() {
  return (
    <section className="workspace-page" aria-label="Tests">
      <h1 className="workspace-title">Tests</h1>
    </section>
  );
}
