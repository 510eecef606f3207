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
  close(): Promise<void>;
}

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
  server.addService(loaded.demo.kinds.Types.service, { Echo: echo });
  server.addService(loaded.Bare.service, { Echo: echo });
  server.addService(loaded.demo.legacy.Legacy.service, { Get: echo });
  new ReflectionService(definition).addToServer(server);
  const port = await new Promise<number>((done, fail) =>
    server.bindAsync("127.0.0.1:0", grpc.ServerCredentials.createInsecure(), (error, bound) =>
      error ? fail(error) : done(bound),
    ),
  );
  return {
    target: `127.0.0.1:${port}`,
    close: () => new Promise((done) => server.tryShutdown(() => done())),
  };
}
