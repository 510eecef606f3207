/** The Collections page. */
export default function CollectionsWorkspace() {
  return (
    <section className="workspace-page" aria-label="Collections">
      <h1 className="workspace-title">Collections</h1>
    </section>
  );
}
