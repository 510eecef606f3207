/** The Settings page. */
export default function SettingsWorkspace() {
  return (
    <section className="workspace-page" aria-label="Settings">
      <h1 className="workspace-title">Settings</h1>
    </section>
  );
}
