// Saves of requests made from the suite editor (a check kept from the AI panel). Saves to one request
// run one after another, each on the version the one before left, so that the user's own quick saves
// never look like someone else's; a save that fails forgets what it knew, so that trying again starts
// from the request as the server has it.

import type { Request } from "../gen/ombrelan/v1/ombrelan_pb";

export interface RequestSavesDeps {
  /** The request as the editor's loaded tree has it now. */
  loaded: (requestId: string) => Request | undefined;
  /** Saves a request if the stored one is still at `expectedVersion`; gives the request as saved. */
  save: (request: Request, expectedVersion: bigint) => Promise<Request | undefined>;
  /** Loads the requests of a collection again. */
  reload: (collectionId: string) => Promise<void>;
}

export const REQUEST_GONE_TEXT = "The request no longer exists.";

/**
 * Gives `saveEdited`(request id, edit): saves `edit` of the request's latest version. Resolves with ""
 * once saved and reloaded, or with REQUEST_GONE_TEXT; rejects with the save's failure.
 */
export function createRequestSaves({ loaded, save, reload }: RequestSavesDeps) {
  const queues = new Map<string, Promise<unknown>>();
  const savedHere = new Map<string, Request>();

  const reloadQuietly = (collectionId: string) => reload(collectionId).catch(() => {});

  const saveNow = async (requestId: string, edit: (request: Request) => Request): Promise<string> => {
    const fromTree = loaded(requestId);
    if (!fromTree) return REQUEST_GONE_TEXT;
    const mine = savedHere.get(requestId);
    // The tree may not have been reloaded yet after the last save made here.
    const base = mine && mine.version >= fromTree.version ? mine : fromTree;
    let saved: Request | undefined;
    try {
      saved = await save(edit(base), base.version);
    } catch (failure) {
      savedHere.delete(requestId);
      await reloadQuietly(base.collectionId);
      throw failure;
    }
    if (saved) savedHere.set(requestId, saved);
    await reloadQuietly(base.collectionId);
    return "";
  };

  return (requestId: string, edit: (request: Request) => Request): Promise<string> => {
    const previous = queues.get(requestId) ?? Promise.resolve();
    const next = previous.then(() => saveNow(requestId, edit));
    const settled = next.catch(() => {});
    queues.set(requestId, settled);
    void settled.then(() => {
      if (queues.get(requestId) === settled) queues.delete(requestId);
    });
    return next;
  };
}
