// A gRPC server written apart from the app (grpc-js, with its reflection service) on loopback:
// walk.greet.Greeter/SayHello answers "Hello, <name>!" with a header and a trailer.
import path from "node:path";
import { fileURLToPath } from "node:url";
import * as grpc from "@grpc/grpc-js";
import * as protoLoader from "@grpc/proto-loader";
import { ReflectionService } from "@grpc/reflection";

export const GREETER_PROTO = path.join(path.dirname(fileURLToPath(import.meta.url)), "greeter.proto");

export interface RunningGrpcPeer {
  /** "127.0.0.1:<port>" */
  target: string;
  close(): Promise<void>;
}

export async function startGrpcPeer(): Promise<RunningGrpcPeer> {
  const definition = protoLoader.loadSync(GREETER_PROTO, { keepCase: true });
  const loaded = grpc.loadPackageDefinition(definition) as unknown as {
    walk: { greet: { Greeter: grpc.ServiceClientConstructor } };
  };
  const server = new grpc.Server();
  server.addService(loaded.walk.greet.Greeter.service, {
    SayHello: (call: grpc.ServerUnaryCall<{ name: string }, unknown>, callback: grpc.sendUnaryData<unknown>) => {
      const header = new grpc.Metadata();
      header.set("x-greeter", "grpc-js");
      call.sendMetadata(header);
      const trailer = new grpc.Metadata();
      trailer.set("x-served-by", "walk");
      callback(null, { message: `Hello, ${call.request.name}!` }, trailer);
    },
  });
  new ReflectionService(definition).addToServer(server);
  const port = await new Promise<number>((resolve, reject) =>
    server.bindAsync("127.0.0.1:0", grpc.ServerCredentials.createInsecure(), (error, bound) => (error ? reject(error) : resolve(bound))),
  );
  return {
    target: `127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.tryShutdown(() => resolve())),
  };
}
