// The gRPC page client: the calls to this computer or the cloud server, and the address, method
// list and message text functions of the request editor.
export * from "./types";
export * from "./client";
export * from "./address";
export * from "./methods";
export * from "./text";
