// Pieces both AI panels show under their results.

import { WarningIcon } from "./icons";

export function Warnings({ warnings }: { warnings: readonly string[] }) {
  if (warnings.length === 0) return null;
  return (
    <ul className="flow-ai-warnings">
      {warnings.map((warning, index) => (
        <li key={index}>
          <WarningIcon /> {warning}
        </li>
      ))}
    </ul>
  );
}

export function DraftedBy({ provider, model }: { provider: string; model: string }) {
  return (
    <p className="flow-ai-provider">
      {provider === "local" ? `Drafted by ${model} on this computer.` : "Drafted by the cloud model."}
    </p>
  );
}

export function ErrorLine({ error }: { error: string }) {
  if (!error) return null;
  return (
    <p className="flow-ai-error" role="alert">
      {error}
    </p>
  );
}

/** The text of a failure, or the fallback when it carries none. */
export function failureText(error: unknown, fallback: string): string {
  const message = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  return message || fallback;
}

/** Ctrl+Enter or Cmd+Enter in a description field. */
export const isSubmitKey = (event: React.KeyboardEvent) => event.key === "Enter" && (event.ctrlKey || event.metaKey);
