// HTTP sends of the web UI: the route choice, the cookie jars, redirects and Digest authentication.
export * from "./types";
export * from "./base64";
export * from "./sendPreferences";
export * from "./extensionBridge";
export * from "./routes";
export * from "./send";
export * from "./cookies";
export * from "./cookieJars";
export * from "./redirects";
export * from "./digest";
export { md5Hex } from "./md5";
export { parseCookieDate } from "./cookieDate";
export * from "./cookieJarSend";
