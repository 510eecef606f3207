/** The Flows page. */
export default function FlowsWorkspace() {
  return (
    <section className="workspace-page" aria-label="Flows">
      <h1 className="workspace-title">Flows</h1>
    </section>
  );
}
