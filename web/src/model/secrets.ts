// Credential fields of settings documents and their replacement by variable references.

/** Credential fields of a request settings document. */
export const secretRequestFieldPaths: readonly string[] = [
  "http.auth.apiKeyValue",
  "http.auth.awsSecretAccessKey",
  "http.auth.awsSessionToken",
  "http.auth.basicPassword",
  "http.auth.bearerToken",
  "http.auth.oauth2.clientSecret",
  "http.auth.oauth2.password",
  "http.auth.oauth2.refreshToken",
  "kafka.password",
  "mqtt.password",
  "nats.authToken",
  "nats.password",
  "rabbitmq.password",
];

/** Credential fields of a collection or folder settings document. */
export const secretScopeFieldPaths: readonly string[] = [
  "auth.apiKeyValue",
  "auth.awsSecretAccessKey",
  "auth.awsSessionToken",
  "auth.basicPassword",
  "auth.bearerToken",
  "auth.oauth2.clientSecret",
  "auth.oauth2.password",
  "auth.oauth2.refreshToken",
];

const variableReference = /\{\{\s*[\p{L}\p{N}_.$-]+\s*\}\}/u;

/** True when the text holds a variable reference such as "{{ token }}" anywhere. */
export function variableReferenceTest(text: string): boolean {
  return variableReference.test(text);
}

type Mapping = Record<string, unknown>;

function isMapping(value: unknown): value is Mapping {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// Own data members only, so that a member named "__proto__" stays an ordinary member.
function setMember(target: Mapping, key: string, value: unknown): void {
  Object.defineProperty(target, key, { value, enumerable: true, writable: true, configurable: true });
}

function copyValue(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(copyValue);
  if (!isMapping(value)) return value;
  const copy: Mapping = {};
  for (const key of Object.keys(value)) setMember(copy, key, copyValue(value[key]));
  return copy;
}

/** The variable name that stands for a credential: "get-user" and "http.auth.bearerToken" give "get_user_bearerToken". */
export function secretVariableName(slugBase: string, path: string): string {
  const base = slugBase.replace(/[^A-Za-z0-9]+/g, "_").replace(/^_+|_+$/g, "") || "secret";
  return `${base}_${path.slice(path.lastIndexOf(".") + 1)}`;
}

/**
 * A copy of `settings` where every credential at one of `paths` that is a non-blank text without a variable
 * reference is replaced by "{{<name>}}"; `report` hears of each replacement. The input is left as it was.
 */
export function extractSecretsToVariables(
  settings: Mapping,
  paths: readonly string[],
  slugBase: string,
  report: (path: string, variable: string) => void,
): Mapping {
  const copy = copyValue(settings) as Mapping;
  for (const path of paths) {
    const segments = path.split(".");
    let holder: Mapping | undefined = copy;
    for (const segment of segments.slice(0, -1)) {
      const next: unknown = Object.hasOwn(holder, segment) ? holder[segment] : undefined;
      holder = isMapping(next) ? next : undefined;
      if (!holder) break;
    }
    const last = segments[segments.length - 1];
    if (!holder || !Object.hasOwn(holder, last)) continue;
    const value = holder[last];
    if (typeof value !== "string" || value.trim() === "" || variableReferenceTest(value)) continue;
    const variable = secretVariableName(slugBase, path);
    setMember(holder, last, `{{${variable}}}`);
    report(path, variable);
  }
  return copy;
}
