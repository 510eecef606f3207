// OAuth 2.0 for requests: the stored settings, the grants and the token fetch.
export * from "./settings";
export * from "./encoding";
export * from "./authorize";
export * from "./token";
export * from "./fetch";
