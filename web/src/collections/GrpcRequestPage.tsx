// The gRPC request page: address bar with the method picker, the service definition (server
// reflection, pasted .proto text or a file from a URL), the JSON message, and the answer.

import { useId, useMemo, useState } from "react";
import { Button } from "../ui/Button";
import type { Request } from "../gen/ombrelan/v1/ombrelan_pb";
import {
  executeGrpc,
  grpcMethodKey,
  grpcMethodLabel,
  grpcStreamKind,
  grpcTargetHost,
  inspectGrpcReflection,
  loadGrpcSchemaFromUrl,
  mergeGrpcMethods,
  parseGrpcTarget,
  parseServiceMethod,
  reflectionErrorHint,
  withGrpcScheme,
  type GrpcResult,
  type ReflectionMethod,
  type UnreadableService,
} from "../grpc";
import { parseRequestSettings, type RequestSettings } from "../model/settings";
import { grpcAnswerView, grpcCallOf, GRPC_STATUS_ERROR, reflectionCallOf, type SendIssue } from "./grpcSend";

type SchemaSource = "reflection" | "proto" | "url";

interface ReflectionState {
  methods: ReflectionMethod[];
  serviceNames: string[];
  unreadable: UnreadableService[];
  schemaName: string;
  checkedAt: string;
  error: string;
}

const emptyReflection: ReflectionState = { methods: [], serviceNames: [], unreadable: [], schemaName: "", checkedAt: "", error: "" };

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

function IssueLine({ issue }: { issue: SendIssue }) {
  return (
    <p className="request-issue" role="alert" data-issue={issue.code}>
      <strong>
        {issue.code} ({issue.numericCode})
      </strong>{" "}
      {issue.title}
    </p>
  );
}

export function GrpcRequestPage({ request }: { request: Request }) {
  const [address, setAddress] = useState(request.url);
  const [settings, setSettings] = useState<RequestSettings>(() => parseRequestSettings(request.settingsJson));
  const [message, setMessage] = useState(request.body || "{}");
  const [source, setSource] = useState<SchemaSource>(settings.grpc.useReflection ? "reflection" : "proto");
  const [schemaUrl, setSchemaUrl] = useState("");
  const [schemaName, setSchemaName] = useState("");
  const [urlError, setUrlError] = useState("");
  const [reflection, setReflection] = useState<ReflectionState>(emptyReflection);
  const [refreshing, setRefreshing] = useState(false);
  const [sending, setSending] = useState(false);
  const [result, setResult] = useState<GrpcResult | null>(null);
  const [issue, setIssue] = useState<SendIssue | null>(null);
  const [sendError, setSendError] = useState("");
  const methodListId = useId();

  const grpc = settings.grpc;
  const setGrpc = (change: Partial<RequestSettings["grpc"]>) => setSettings((s) => ({ ...s, grpc: { ...s.grpc, ...change } }));
  const parsed = parseGrpcTarget(address, settings);
  const methods = useMemo(
    () => mergeGrpcMethods(reflection.methods, grpc.serviceDefinition, parsed.serviceName, parsed.methodName),
    [reflection.methods, grpc.serviceDefinition, parsed.serviceName, parsed.methodName],
  );
  const [methodText, setMethodText] = useState<string | null>(null);
  // What the user is typing into the Server field, shown as typed (a scheme typed key by key passes
  // through texts such as "grpc:/") until the field loses focus or the request is sent.
  const [serverText, setServerText] = useState<string | null>(null);
  const methodValue = methodText ?? (parsed.serviceName || parsed.methodName ? grpcMethodKey(parsed.serviceName, parsed.methodName) : "");

  const chooseSource = (next: SchemaSource) => {
    setSource(next);
    setGrpc({ useReflection: next === "reflection" });
  };

  const pickMethod = (text: string) => {
    setMethodText(null);
    const picked = parseServiceMethod(text);
    setGrpc({ serviceName: picked.serviceName, methodName: picked.methodName });
    setAddress((current) => grpcTargetHost(current));
  };

  // Ends typing in the Server field: the service and method the address names move to the settings,
  // and the address keeps only its scheme and host.
  const settleAddress = () => {
    if (serverText === null) return;
    setServerText(null);
    if (parsed.serviceName !== grpc.serviceName || parsed.methodName !== grpc.methodName) {
      setGrpc({ serviceName: parsed.serviceName, methodName: parsed.methodName });
    }
    setAddress(grpcTargetHost(address));
  };

  const refresh = async () => {
    const call = reflectionCallOf(address, settings);
    if ("error" in call) {
      setReflection({ ...emptyReflection, error: call.error });
      return;
    }
    setRefreshing(true);
    try {
      const answer = await inspectGrpcReflection(call.request);
      setReflection({
        methods: answer.methods,
        serviceNames: answer.serviceNames,
        unreadable: answer.unreadableServices ?? [],
        schemaName: answer.schemaName || call.request.target,
        checkedAt: new Date().toLocaleTimeString(),
        error: "",
      });
      const first = answer.methods[0];
      if (first && !grpc.serviceName && !grpc.methodName && !parsed.serviceName && !parsed.methodName) {
        setGrpc({ serviceName: first.serviceName, methodName: first.methodName });
      }
    } catch (error) {
      setReflection({ ...emptyReflection, error: reflectionErrorHint(errorText(error)) });
    } finally {
      setRefreshing(false);
    }
  };

  const loadFromUrl = async () => {
    setUrlError("");
    if (!schemaUrl.trim()) {
      setUrlError("URL is required.");
      return;
    }
    try {
      const loaded = await loadGrpcSchemaFromUrl({ url: schemaUrl });
      let lastSegment = "";
      try {
        lastSegment = new URL(schemaUrl.trim()).pathname.split("/").filter(Boolean).at(-1) ?? "";
      } catch {
        // the name then comes from the answer or the default
      }
      setGrpc({ serviceDefinition: loaded.content, useReflection: false });
      setSchemaName(loaded.name || lastSegment || "Remote protobuf schema");
      setSource("url");
    } catch (error) {
      setUrlError(errorText(error));
    }
  };

  const send = async () => {
    setIssue(null);
    setSendError("");
    setResult(null);
    const call = grpcCallOf(address, settings, message);
    settleAddress();
    if ("issue" in call) {
      setIssue(call.issue);
      return;
    }
    setSending(true);
    try {
      const answer = await executeGrpc(call.request);
      setResult(answer);
      if (answer.statusCode !== 0) setIssue(GRPC_STATUS_ERROR);
    } catch (error) {
      setSendError(errorText(error));
    } finally {
      setSending(false);
    }
  };

  const view = result ? grpcAnswerView(result) : null;

  return (
    <div className="grpc-page">
      <h2 className="request-name">{request.name}</h2>
      <div className="grpc-address-bar">
        <label className="grpc-tls check-label">
          <input
            type="checkbox"
            checked={!parsed.plaintext}
            onChange={(event) => {
              const plaintext = !event.target.checked;
              setGrpc({ plaintext });
              setAddress((current) => withGrpcScheme(current, plaintext));
            }}
          />
          TLS
        </label>
        <label className="grpc-server">
          <span>Server</span>
          <input
            aria-label="Server address"
            value={serverText ?? grpcTargetHost(address)}
            onChange={(event) => {
              setServerText(event.target.value);
              setAddress(event.target.value);
            }}
            onBlur={settleAddress}
          />
        </label>
        <label className="grpc-method">
          <span>Method</span>
          <input
            aria-label="Method"
            list={methodListId}
            value={methodValue}
            placeholder="package.Service/Method"
            onChange={(event) => setMethodText(event.target.value)}
            onBlur={(event) => pickMethod(event.target.value)}
          />
          <datalist id={methodListId}>
            {methods.map((method) => (
              <option key={grpcMethodKey(method.serviceName, method.methodName)} value={grpcMethodKey(method.serviceName, method.methodName)}>
                {grpcMethodLabel(method)}
              </option>
            ))}
          </datalist>
        </label>
        <Button variant="primary" onClick={() => void send()} disabled={sending}>
          {sending ? "Sending…" : "Send"}
        </Button>
      </div>

      <section className="grpc-schema" aria-label="Service definition">
        <div role="radiogroup" aria-label="Service definition from" className="choice-row">
          {(
            [
              ["reflection", "Server reflection"],
              ["proto", "Paste .proto"],
              ["url", "From a URL"],
            ] as const
          ).map(([value, label]) => (
            <label key={value} className="check-label">
              <input type="radio" name="grpc-schema-source" checked={source === value} onChange={() => chooseSource(value)} />
              {label}
            </label>
          ))}
        </div>
        {source === "reflection" ? (
          <div className="grpc-reflection">
            <Button onClick={() => void refresh()} disabled={refreshing}>
              {refreshing ? "Loading…" : "Refresh reflection"}
            </Button>
            {reflection.error ? (
              <p className="workspace-error" role="alert">
                {reflection.error}
              </p>
            ) : null}
            {reflection.schemaName ? (
              <p className="grpc-reflection-info">
                {reflection.schemaName}: {reflection.serviceNames.join(", ")} (checked {reflection.checkedAt})
              </p>
            ) : null}
            {reflection.unreadable.length > 0 ? (
              <ul className="grpc-unreadable" aria-label="Services that could not be read">
                {reflection.unreadable.map((service, index) => (
                  <li key={index} className="workspace-error">
                    {service.serviceName}: {service.error}
                  </li>
                ))}
              </ul>
            ) : null}
            {reflection.methods.length > 0 ? (
              <ul className="grpc-methods" aria-label="Reflected methods">
                {reflection.methods.map((method) => (
                  <li key={grpcMethodKey(method.serviceName, method.methodName)}>
                    <button type="button" className="link-button" onClick={() => pickMethod(grpcMethodKey(method.serviceName, method.methodName))}>
                      {grpcMethodKey(method.serviceName, method.methodName)}
                    </button>
                    <span className="grpc-stream-kind">{grpcStreamKind(method)}</span>
                  </li>
                ))}
              </ul>
            ) : null}
          </div>
        ) : source === "proto" ? (
          <label className="grpc-proto">
            <span>.proto text</span>
            <textarea
              aria-label=".proto text"
              rows={10}
              value={grpc.serviceDefinition}
              onChange={(event) => setGrpc({ serviceDefinition: event.target.value, useReflection: false })}
            />
          </label>
        ) : (
          <div className="grpc-url">
            <label>
              <span>Schema URL</span>
              <input aria-label="Schema URL" value={schemaUrl} onChange={(event) => setSchemaUrl(event.target.value)} />
            </label>
            <Button onClick={() => void loadFromUrl()}>Load</Button>
            {schemaName ? <p className="grpc-schema-name">{schemaName}</p> : null}
            {urlError ? (
              <p className="workspace-error" role="alert">
                {urlError}
              </p>
            ) : null}
          </div>
        )}
      </section>

      <label className="grpc-message">
        <span>Message (JSON)</span>
        <textarea aria-label="Message" rows={8} value={message} onChange={(event) => setMessage(event.target.value)} />
      </label>

      <section className="grpc-answer" aria-label="Answer">
        {issue ? <IssueLine issue={issue} /> : null}
        {sendError ? (
          <p className="workspace-error" role="alert">
            {sendError}
          </p>
        ) : null}
        {view ? (
          <>
            <p className={`grpc-status ${view.ok ? "grpc-status-ok" : "grpc-status-error"}`} data-status-code={result!.statusCode}>
              {view.statusLine}
            </p>
            {view.rows.length > 0 ? (
              <table className="grpc-metadata" aria-label="Metadata">
                <tbody>
                  {view.rows.map((row, index) => (
                    <tr key={index}>
                      <th scope="row">{row.name}</th>
                      <td>{row.value}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            ) : null}
            <pre className="grpc-body">{view.body}</pre>
          </>
        ) : null}
      </section>
    </div>
  );
}
