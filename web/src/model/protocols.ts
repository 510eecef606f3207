// Protocol names of requests and their wire values (the cloud schema's RequestProtocol enum).

export type RequestProtocolName = "HTTP" | "GraphQL" | "gRPC" | "WebSocket" | "Kafka" | "MQTT" | "RabbitMQ" | "NATS";

// Indexed by the enum's number; 0 (unspecified) reads as HTTP.
const protocolsByNumber: readonly RequestProtocolName[] = [
  "HTTP",
  "HTTP",
  "GraphQL",
  "gRPC",
  "WebSocket",
  "Kafka",
  "MQTT",
  "RabbitMQ",
  "NATS",
];

const protocolsByText: ReadonlyMap<string, RequestProtocolName> = new Map([
  ["HTTP", "HTTP"],
  ["GRAPHQL", "GraphQL"],
  ["GRPC", "gRPC"],
  ["WEBSOCKET", "WebSocket"],
  ["KAFKA", "Kafka"],
  ["MQTT", "MQTT"],
  ["RABBITMQ", "RabbitMQ"],
  ["RABBIT", "RabbitMQ"],
  ["NATS", "NATS"],
  ["STAN", "NATS"],
  ["NATS_STREAMING", "NATS"],
]);

/** The protocol name of a RequestProtocol value, given as its number or as a name; anything else is HTTP. */
export function protocolFromWire(value: unknown): RequestProtocolName {
  if (typeof value === "number") return protocolsByNumber[value] ?? "HTTP";
  if (typeof value !== "string") return "HTTP";
  let name = value.toUpperCase();
  if (name.startsWith("REQUEST_PROTOCOL_")) name = name.slice("REQUEST_PROTOCOL_".length);
  return protocolsByText.get(name) ?? "HTTP";
}

/** The RequestProtocol number of a protocol name; unknown names are HTTP. */
export function protocolToEnum(protocol: string): number {
  const index = protocolsByNumber.indexOf(protocol as RequestProtocolName, 2);
  return index < 0 ? 1 : index;
}
