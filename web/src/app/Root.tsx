/** The application's root: the frame every page of the web UI is shown in. */
export function Root() {
  return (
    <div className="app-frame">
      <header className="app-header">Ombrelan</header>
      <main className="app-main" />
    </div>
  );
}
