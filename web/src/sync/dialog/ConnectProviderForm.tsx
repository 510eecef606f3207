// Connecting the user's own account of a Git provider: in the browser, or with an access token.

import { useState } from "react";
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { Button } from "../../ui/Button";
import { gitProviders } from "../repo/providers";
import { syncConnectionsKey } from "./connections";
import { ErrorLine, TextButton } from "./sections";
import { useSyncDialogServices, type ProviderConnectionStatus } from "./dialogServices";

/** The page's path and query, as the place to come back to after connecting in the browser. */
function returnPath(): string {
  const path = `${window.location.pathname}${window.location.search}`;
  return path.startsWith("/") ? path : "/";
}

export function ConnectProviderForm({ status }: { status: Pick<ProviderConnectionStatus, "provider" | "available"> }) {
  const { client, openExternalUrl } = useSyncDialogServices();
  const queryClient = useQueryClient();
  const provider = gitProviders.find((info) => info.id === status.provider) ?? gitProviders[0];
  const [started, setStarted] = useState(false);
  const [token, setToken] = useState("");
  const [fields, setFields] = useState<Record<string, string>>({});
  const refreshConnections = () => queryClient.invalidateQueries({ queryKey: syncConnectionsKey });

  const start = useMutation({
    mutationFn: (authorizeOnly: boolean) =>
      client.startConnect({ provider: provider.id, returnPath: returnPath() }).then((answer) => ({ answer, authorizeOnly })),
    onSuccess: ({ answer, authorizeOnly }) => {
      openExternalUrl(authorizeOnly ? answer.authorizeUrl : answer.installUrl || answer.authorizeUrl);
      setStarted(true);
    },
  });
  const connect = useMutation({
    mutationFn: () =>
      client.connectToken({
        provider: provider.id,
        token: token.trim(),
        serverUrl: (fields.serverUrl ?? "").trim(),
        username: (fields.username ?? "").trim(),
      }),
    onSuccess: () => {
      setToken("");
      void refreshConnections();
    },
  });

  return (
    <div className="sync-connect">
      {status.available ? (
        <div className="sync-connect-browser">
          <Button variant="primary" disabled={start.isPending} onClick={() => start.mutate(false)}>
            Connect {provider.label}
          </Button>
          {provider.id === "github" ? (
            <TextButton disabled={start.isPending} onClick={() => start.mutate(true)}>
              App already installed? Authorize only
            </TextButton>
          ) : null}
          {started ? (
            <p>
              Finish in the browser, then <TextButton onClick={() => void refreshConnections()}>check again</TextButton>.
            </p>
          ) : null}
          {start.isError ? <ErrorLine>Could not start the {provider.label} connection.</ErrorLine> : null}
        </div>
      ) : null}
      <form
        className="sync-connect-token"
        onSubmit={(event) => {
          event.preventDefault();
          if (token.trim() !== "") connect.mutate();
        }}
      >
        <p>{status.available ? "Or connect with an access token:" : `Connect ${provider.label} with an access token:`}</p>
        {provider.note ? <p className="sync-note">{provider.note}</p> : null}
        {provider.fields
          .filter((field) => field.target === "username")
          .map((field) => (
            <label key={field.target} className="sync-field">
              <span>{field.label}</span>
              <input
                type={field.kind === "email" ? "email" : "text"}
                required
                value={fields.username ?? ""}
                onChange={(event) => setFields({ ...fields, username: event.currentTarget.value })}
              />
            </label>
          ))}
        <label className="sync-field">
          <span>{provider.tokenLabel}</span>
          <input
            type="password"
            required
            autoComplete="off"
            placeholder={provider.tokenHint}
            value={token}
            onChange={(event) => setToken(event.currentTarget.value)}
          />
        </label>
        {provider.fields
          .filter((field) => field.target === "serverUrl")
          .map((field) => (
            <label key={field.target} className="sync-field">
              <span>{field.label}</span>
              <input
                type="text"
                required={field.required}
                placeholder={field.placeholder}
                value={fields.serverUrl ?? ""}
                onChange={(event) => setFields({ ...fields, serverUrl: event.currentTarget.value })}
              />
            </label>
          ))}
        <p className="sync-note">The token is stored encrypted and used only for your own pulls and pushes.</p>
        {connect.isError ? <ErrorLine>Could not connect with this token.</ErrorLine> : null}
        <Button type="submit" disabled={token.trim() === "" || connect.isPending}>
          {connect.isPending ? "Checking…" : "Connect with token"}
        </Button>
      </form>
    </div>
  );
}
