// A gRPC server on @grpc/grpc-js with @grpc/reflection, loading the interop schema of the host tests
// (tests/grpc_exec/proto/interop: files with imports, the well-known types, a map field, a service
// without a package and a proto2 file) through @grpc/proto-loader, as Node servers commonly do. It
// runs in the test process on a loopback port.
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import * as grpc from "@grpc/grpc-js";
import * as protoLoader from "@grpc/proto-loader";
import { ReflectionService } from "@grpc/reflection";

export const interopProtoRoot = resolve(dirname(fileURLToPath(import.meta.url)), "../../../tests/grpc_exec/proto");

export interface RunningGrpcServer {
  target: string;
  /**
   * Serves on a new loopback port (the target it gives) a server that ends its calls with statuses of
   * its own, the message "backend slow" and the header and the trailer "x-why": the method
   * /demo.ending.Ending/End at a moment the caller chooses (see `endCall`), and a reflection service
   * that ends every question with `code` `delayMs` after it came.
   */
  endingServer(code: number, delayMs: number): Promise<string>;
  close(): Promise<void>;
}

/** A method of no schema: bytes in and out, every kind called as a stream. */
const rawMethod = (path: string) => ({
  path,
  requestStream: true,
  responseStream: true,
  requestSerialize: (bytes: Buffer) => bytes,
  requestDeserialize: (bytes: Buffer) => bytes,
  responseSerialize: (bytes: Buffer) => bytes,
  responseDeserialize: (bytes: Buffer) => bytes,
});

type RawCall = grpc.ServerDuplexStream<Buffer, Buffer>;

/** Ends the call with `code`, "backend slow", and the header and the trailer "x-why". */
function endWith(call: RawCall, code: number, head = new grpc.Metadata()) {
  head.set("x-why", "header");
  call.sendMetadata(head);
  const trailer = new grpc.Metadata();
  trailer.set("x-why", "trailer");
  call.emit("error", Object.assign(new Error("backend slow"), { code, details: "backend slow", metadata: trailer }));
}

/**
 * Ends the call with its own status, read from the call's metadata: the code "x-end-code" and
 * "x-end-before-ms", how long before the call's deadline it ends (negative: after it; "now": at once).
 * The header "x-deadline-ms" tells the deadline the call came with, in milliseconds from its arrival.
 */
function endCall(call: RawCall) {
  const arrived = Date.now();
  const first = (key: string) => String(call.metadata.get(key)[0] ?? "");
  const code = Number(first("x-end-code"));
  const deadline = Number(call.getDeadline());
  const head = new grpc.Metadata();
  if (!Number.isFinite(deadline)) return endWith(call, code, head);
  head.set("x-deadline-ms", String(deadline - arrived));
  const before = first("x-end-before-ms");
  if (before === "now") return endWith(call, code, head);
  setTimeout(() => endWith(call, code, head), Math.max(0, deadline - Number(before) - Date.now()));
}

function listen(server: grpc.Server): Promise<number> {
  return new Promise<number>((done, fail) =>
    server.bindAsync("127.0.0.1:0", grpc.ServerCredentials.createInsecure(), (error, bound) =>
      error ? fail(error) : done(bound),
    ),
  );
}

const shutDown = (server: grpc.Server) => new Promise<void>((done) => server.tryShutdown(() => done()));

interface Note {
  text?: string;
  tag?: unknown;
  count?: number;
}

export async function startGrpcJsServer(): Promise<RunningGrpcServer> {
  const files = ["echo", "kinds", "bare", "legacy"].map((name) => `interop/${name}.proto`);
  const definition = protoLoader.loadSync(files, {
    includeDirs: [interopProtoRoot],
    keepCase: true,
    longs: String,
    enums: String,
    defaults: false,
  });
  type Service = grpc.ServiceClientConstructor;
  const loaded = grpc.loadPackageDefinition(definition) as unknown as {
    demo: { interop: { Echo: Service }; kinds: { Types: Service }; legacy: { Legacy: Service } };
    Bare: Service;
  };
  const echo = (call: grpc.ServerUnaryCall<unknown, unknown>, callback: grpc.sendUnaryData<unknown>) =>
    callback(null, call.request);
  const server = new grpc.Server();
  server.addService(loaded.demo.interop.Echo.service, {
    Say(call: grpc.ServerUnaryCall<Note, Note>, callback: grpc.sendUnaryData<Note>) {
      const trace = String(call.metadata.get("x-trace")[0] ?? "");
      const head = new grpc.Metadata();
      head.set("x-echo", trace);
      call.sendMetadata(head);
      const trailer = new grpc.Metadata();
      trailer.set("x-served", "grpc-js");
      callback(null, call.request, trailer);
    },
    Repeat(call: grpc.ServerWritableStream<Note, Note>) {
      const count = Number(call.request.count ?? 0);
      for (let i = 0; i < count; i++) call.write({ ...call.request, text: `${call.request.text ?? ""} ${i}` });
      call.end();
    },
    Chat(call: grpc.ServerDuplexStream<Note, Note>) {
      call.on("data", (note: Note) => call.write(note));
      call.on("end", () => call.end());
    },
  });
  server.addService(loaded.demo.kinds.Types.service, { Echo: echo, EchoStruct: echo, EchoValue: echo });
  server.addService(loaded.Bare.service, { Echo: echo });
  server.addService(loaded.demo.legacy.Legacy.service, { Get: echo });
  new ReflectionService(definition).addToServer(server);
  const port = await listen(server);
  const others: grpc.Server[] = [];
  return {
    target: `127.0.0.1:${port}`,
    async endingServer(code, delayMs) {
      const other = new grpc.Server();
      other.addService({ End: rawMethod("/demo.ending.Ending/End") }, { End: endCall });
      other.addService(
        { ServerReflectionInfo: rawMethod("/grpc.reflection.v1.ServerReflection/ServerReflectionInfo") },
        { ServerReflectionInfo: (call: RawCall) => void setTimeout(() => endWith(call, code), delayMs) },
      );
      others.push(other);
      return `127.0.0.1:${await listen(other)}`;
    },
    close: async () => {
      await Promise.all([server, ...others].map(shutDown));
    },
  };
}
