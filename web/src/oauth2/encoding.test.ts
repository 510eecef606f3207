import { describe, expect, it } from "vitest";
import { base64Url, createOAuthState, createPkcePair, formEncode } from "./encoding";

describe("formEncode", () => {
  it.each([
    ["a b&c=d", "a+b%26c%3Dd"],
    ["AZaz09-_.~", "AZaz09-_.~"],
    ["!'()*+/:@", "%21%27%28%29%2A%2B%2F%3A%40"],
    ["é€", "%C3%A9%E2%82%AC"],
    ["\uD800", "%EF%BF%BD"],
  ])("encodes %j", (text, expected) => {
    expect(formEncode(text)).toBe(expected);
  });
});

describe("base64url and PKCE", () => {
  // The worked example of RFC 7636, appendix B.
  const bytes = new Uint8Array([
    116, 24, 223, 180, 151, 153, 224, 37, 79, 250, 96, 125, 216, 173, 187, 186, 22, 212, 37, 77, 105, 214, 191, 240,
    91, 88, 5, 88, 83, 132, 141, 121,
  ]);

  it("makes the verifier and S256 challenge of the published example", () => {
    expect(createPkcePair(bytes)).toEqual({
      verifier: "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk",
      challenge: "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM",
    });
    expect(createOAuthState(bytes)).toHaveLength(43);
  });

  it("uses the URL alphabet without padding", () => {
    expect(base64Url(new Uint8Array([0xfb, 0xff, 0xbf]))).toBe("-_-_");
    expect(base64Url(new Uint8Array([0xff]))).toBe("_w");
    expect(base64Url(new Uint8Array([]))).toBe("");
  });
});
