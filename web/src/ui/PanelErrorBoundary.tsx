import { Component, type ErrorInfo, type ReactNode } from "react";

export interface PanelErrorBoundaryProps {
  /** What the panel is, for the error line: "The sync dialog", "The AI panel", … */
  name: string;
  children: ReactNode;
}

interface State {
  error: Error | null;
}

/**
 * Keeps a fault inside one panel: a render error below it shows an error line in the panel's place,
 * with a way to try again, instead of unmounting the whole window.
 */
export class PanelErrorBoundary extends Component<PanelErrorBoundaryProps, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error(`${this.props.name} failed:`, error, info.componentStack);
  }

  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    return (
      <div className="panel-error" role="alert">
        <p>
          {this.props.name} stopped because of an error: {error.message || "unknown error"}
        </p>
        <button type="button" className="button button-secondary" onClick={() => this.setState({ error: null })}>
          Try again
        </button>
      </div>
    );
  }
}
