// The method lists the request editor offers: a quick scan of pasted .proto text merged with the
// methods a server reported by reflection.

import { grpcMethodKey } from "./address";
import type { GrpcMethodEntry } from "./types";

const PACKAGE = /\bpackage\s+([A-Za-z_][A-Za-z0-9_.]*)\s*;/;
const SERVICE = /\bservice\s+([A-Za-z_]\w*)\s*\{([^}]*)\}/g;
const TYPE = String.raw`[A-Za-z_][\w.]*`;
const RPC = new RegExp(
  String.raw`\brpc\s+([A-Za-z_]\w*)\s*\(\s*(stream\s+)?(${TYPE})\s*\)\s*returns\s*\(\s*(stream\s+)?(${TYPE})\s*\)`,
  "g",
);

/**
 * The rpcs of every service block in the text. This is a text scan, not a parser: a service body
 * ends at its first "}", so rpcs after an options block are not seen, and fully qualified type
 * names with a leading "." are skipped.
 */
export function grpcMethodsFromProto(protoText: string): GrpcMethodEntry[] {
  const pkg = PACKAGE.exec(protoText)?.[1] ?? "";
  const methods: GrpcMethodEntry[] = [];
  for (const service of protoText.matchAll(SERVICE)) {
    const serviceName = pkg ? `${pkg}.${service[1]}` : service[1];
    for (const rpc of service[2].matchAll(RPC)) {
      methods.push({
        serviceName,
        methodName: rpc[1],
        inputType: rpc[3],
        outputType: rpc[5],
        clientStreaming: rpc[2] !== undefined,
        serverStreaming: rpc[4] !== undefined,
      });
    }
  }
  return methods;
}

/**
 * Reflected methods, then those of the .proto text, each key once (the first wins); the selected
 * method goes first when neither list has it. Entries without a service or method name are left out.
 */
export function mergeGrpcMethods(
  reflected: readonly GrpcMethodEntry[],
  protoText: string,
  serviceName: string,
  methodName: string,
): GrpcMethodEntry[] {
  const all = [...reflected, ...grpcMethodsFromProto(protoText)];
  if (serviceName && methodName && !all.some((m) => m.serviceName === serviceName && m.methodName === methodName)) {
    all.unshift({ serviceName, methodName, inputType: "", outputType: "", clientStreaming: false, serverStreaming: false });
  }
  const seen = new Set<string>();
  const merged: GrpcMethodEntry[] = [];
  for (const method of all) {
    const key = grpcMethodKey(method.serviceName, method.methodName);
    if (seen.has(key)) continue;
    seen.add(key);
    if (method.serviceName && method.methodName) merged.push(method);
  }
  return merged;
}
