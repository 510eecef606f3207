// Debian's PyYAML and ruamel.yaml (python3-yaml, python3-ruamel.yaml) as readers of YAML texts, run as Debian's
// own interpreter, which sees the packaged modules. Each reader takes a whole batch of texts in one process,
// and the two run side by side.
import { spawn } from "node:child_process";

const script = `
import base64, json, sys

def plain(value):
    # Numbers as their text, maps as lists of pairs, so that nothing is lost on the way to JSON.
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, int):
        return {"int": str(int(value))}
    if isinstance(value, float):
        return {"float": repr(float(value))}
    if isinstance(value, dict):
        return {"map": [[plain(k), plain(v)] for k, v in value.items()]}
    if isinstance(value, list):
        return [plain(v) for v in value]
    return {"other": type(value).__name__, "repr": repr(value)}

mode = sys.argv[1]
items = json.load(sys.stdin)
if mode == "resolve":
    from yaml.nodes import ScalarNode
    from yaml.resolver import Resolver
    from ruamel.yaml.nodes import ScalarNode as RuamelScalarNode
    from ruamel.yaml.resolver import VersionedResolver
    pyyaml = Resolver()
    ruamel = [VersionedResolver(version=version) for version in ((1, 1), (1, 2))]
    def other(text):
        tags = [pyyaml.resolve(ScalarNode, text, (True, False))]
        tags += [resolver.resolve(RuamelScalarNode, text, (True, False)) for resolver in ruamel]
        return any(tag != "tag:yaml.org,2002:str" for tag in tags)
    result = [other(text) for text in items]
else:
    if mode == "pyyaml":
        import yaml
        load = yaml.safe_load
    else:
        from ruamel.yaml import YAML
        reader = [YAML()]
        def load(text):
            try:
                return reader[0].load(text)
            except Exception:
                reader[0] = YAML()
                raise
    def read(data):
        try:
            return {"value": plain(load(base64.b64decode(data).decode("utf-8")))}
        except Exception as error:
            return {"error": str(error)}
    result = [read(data) for data in items]
print(json.dumps(result))
`;

function python(mode: string, input: string[]): Promise<unknown[]> {
  return new Promise((resolve, reject) => {
    const child = spawn("/usr/bin/python3", ["-c", script, mode], { stdio: ["pipe", "pipe", "pipe"] });
    let out = "";
    let err = "";
    child.stdout.setEncoding("utf8").on("data", (chunk: string) => (out += chunk));
    child.stderr.setEncoding("utf8").on("data", (chunk: string) => (err += chunk));
    child.on("error", reject);
    child.on("close", (code) => {
      if (code === 0) resolve(JSON.parse(out) as unknown[]);
      else reject(new Error(`python3 (${mode}) ended with ${code}: ${err}`));
    });
    child.stdin.end(JSON.stringify(input));
  });
}

/** What a reader gave for one text: the value (as `parse` with `mapAsMap` gives it), or its error. */
export type PeerRead = { value: unknown } | { error: string };

/** What PyYAML (`safe_load`) and ruamel.yaml (its default loader) read from each text (as UTF-8 bytes). */
export async function readWithPeers(texts: string[]): Promise<{ pyyaml: PeerRead; ruamel: PeerRead }[]> {
  const input = texts.map((text) => Buffer.from(text, "utf8").toString("base64"));
  const [pyyaml, ruamel] = await Promise.all([python("pyyaml", input), python("ruamel", input)]);
  return texts.map((_, i) => ({ pyyaml: fromPeer(pyyaml[i]), ruamel: fromPeer(ruamel[i]) }));
}

/** For each text, whether PyYAML's or ruamel.yaml's resolvers (YAML 1.1 and 1.2) take it, plain, for a non-text. */
export async function peersReadAsOtherValue(texts: string[]): Promise<boolean[]> {
  return (await python("resolve", texts)) as boolean[];
}

function fromPeer(read: unknown): PeerRead {
  const { value, error } = read as { value?: unknown; error?: string };
  return error !== undefined ? { error } : { value: peerValue(value) };
}

const pythonNumbers: Record<string, number> = { nan: Number.NaN, inf: Infinity, "-inf": -Infinity };

function peerValue(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(peerValue);
  if (value === null || typeof value !== "object") return value;
  const tagged = value as { int?: string; float?: string; map?: [unknown, unknown][] };
  if (tagged.int !== undefined) return Number(tagged.int);
  if (tagged.float !== undefined) return pythonNumbers[tagged.float] ?? Number(tagged.float);
  if (tagged.map !== undefined) return new Map(tagged.map.map(([key, item]) => [peerValue(key), peerValue(item)]));
  return value;
}
