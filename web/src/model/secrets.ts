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

// A shallow copy (own data members only).
function copyMapping(value: Mapping): Mapping {
  const copy: Mapping = {};
  for (const key of Object.keys(value)) setMember(copy, key, value[key]);
  return copy;
}

/** The variable name that stands for a credential: "get-user" and "http.auth.bearerToken" give "get_user_bearerToken". */
export function secretVariableName(slugBase: string, path: string): string {
  const base = slugBase.replace(/[^A-Za-z0-9]+/g, "_").replace(/^_+|_+$/g, "") || "secret";
  return `${base}_${path.slice(path.lastIndexOf(".") + 1)}`;
}

/**
 * `settings` where every credential at one of `paths` that is a non-blank text without a variable reference
 * is replaced by "{{<name>}}"; `report` hears of each replacement. The input is left as it was: mappings
 * on the way to a replacement are copies, the rest is shared with the input.
 */
export function extractSecretsToVariables(
  settings: Mapping,
  paths: readonly string[],
  slugBase: string,
  report: (path: string, variable: string) => void,
): Mapping {
  let result = settings;
  for (const path of paths) {
    const segments = path.split(".");
    const holders: Mapping[] = [result];
    for (const segment of segments.slice(0, -1)) {
      const holder = holders[holders.length - 1];
      const next: unknown = Object.hasOwn(holder, segment) ? holder[segment] : undefined;
      if (!isMapping(next)) break;
      holders.push(next);
    }
    if (holders.length < segments.length) continue;
    const last = segments[segments.length - 1];
    const value = Object.hasOwn(holders[holders.length - 1], last) ? holders[holders.length - 1][last] : undefined;
    if (typeof value !== "string" || value.trim() === "" || variableReferenceTest(value)) continue;
    const variable = secretVariableName(slugBase, path);
    // Copies of the mappings from the top down to the credential's, each put in place of the one it copies.
    let replaced: unknown = `{{${variable}}}`;
    for (let level = segments.length - 1; level >= 0; level--) {
      const copy = copyMapping(holders[level]);
      setMember(copy, segments[level], replaced);
      replaced = copy;
    }
    result = replaced as Mapping;
    report(path, variable);
  }
  return result;
}
