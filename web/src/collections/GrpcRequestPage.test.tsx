import { afterEach, expect, test } from "vitest";
import { cleanup, render, screen } from "@testing-library/react";
import { create } from "@bufbuild/protobuf";
import { RequestSchema } from "../gen/ombrelan/v1/ombrelan_pb";
import { GrpcRequestPage } from "./GrpcRequestPage";

afterEach(cleanup);

const fieldValue = (name: string) => (screen.getByRole("combobox", { name }) as HTMLInputElement).value;

// A saved request opens with the method it was saved with, before any reflection or pick.
test.each([
  {
    saved: "in its settings",
    url: "grpc://127.0.0.1:50051",
    settings: { grpc: { plaintext: true, useReflection: true, serviceName: "walk.greet.Greeter", methodName: "SayHello" } },
  },
  { saved: "in its address", url: "grpc://127.0.0.1:50051/walk.greet.Greeter/SayHello", settings: { grpc: { useReflection: true } } },
  {
    saved: "in its settings, over the address's",
    url: "grpc://127.0.0.1:50051/walk.greet.Other/Ignored",
    settings: { grpc: { serviceName: "walk.greet.Greeter", methodName: "SayHello" } },
  },
])("a request with its method $saved shows it at once", ({ url, settings }) => {
  const request = create(RequestSchema, { id: "r1", name: "Say hello", url, protocol: 3, settingsJson: JSON.stringify(settings) });
  render(<GrpcRequestPage request={request} />);
  expect(fieldValue("Method")).toBe("walk.greet.Greeter/SayHello");
  expect((screen.getByRole("textbox", { name: "Server address" }) as HTMLInputElement).value).toBe("grpc://127.0.0.1:50051");
});
