// The fake cloud with the clients the sync code uses, over an in-memory transport.
import { createRouterTransport } from "@connectrpc/connect";

import { FakeCloud } from "../../../tests/fake-cloud/fakeCloud";
import { collectionApiOf, createOmbrelanClient } from "../../api/clients";
import { createCollectionSyncClient } from "../service/syncService";

/** A fake cloud holding `seed`, its collection sync client and its collection store. */
export function fakeCloudSync(seed: Parameters<FakeCloud["seed"]>[0]) {
  const fake = new FakeCloud();
  const transport = createRouterTransport(fake.routes);
  fake.seed(seed);
  return { fake, client: createCollectionSyncClient(transport), store: collectionApiOf(createOmbrelanClient(transport)) };
}
