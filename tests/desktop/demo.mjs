// A hand walk of the app's pages (make demo): the walk's peers on loopback (the fake cloud with a
// seeded organization, workspace, session and collections; a grpc-js server with reflection; a local
// model server) and the program on this display, signed in to them through its automation mode, with
// its own private profile. A tool of the tests: the program itself is unchanged. Ends when the window
// is closed or on Ctrl+C.
import { rmSync } from "node:fs";
import { privateFolders, startDriven } from "./harness.mjs";
import { css, pageOf, signIn, startWalkPeers } from "./walk.mjs";

if (!process.env.DISPLAY && !process.env.WAYLAND_DISPLAY) {
  console.error("make demo needs a display (DISPLAY is not set).");
  process.exit(1);
}
const folders = await privateFolders();
// Ctrl+C ends the started processes and this one at once (harness.mjs); the profile goes with them.
for (const signal of ["SIGINT", "SIGTERM"]) process.prependOnceListener(signal, () => rmSync(folders.root, { recursive: true, force: true }));
const peers = await startWalkPeers();
const program = await startDriven({ display: process.env.DISPLAY, folders });
const stop = async () => {
  await program.stop();
  await peers.stop();
  await folders.remove();
};
try {
  await signIn(program, peers);
  await pageOf(program).wait(css("nav.module-rail"));
} catch (error) {
  await stop();
  throw error;
}
console.log(`The program is signed in to the fake cloud at ${peers.cloudUrl} (workspace "${peers.workspaceName}").
gRPC server with reflection: grpc://${peers.grpcTarget} (the request "Say hello" of "Walk API")
Local model server: ${peers.modelBaseUrl} (model "${peers.model}"; the AI panels use it)
A folder to link: ${folders.root}/linked
A repository to link: GitHub ${peers.repository.owner}/${peers.repository.name} (connect GitHub with any token first)
Close the window or press Ctrl+C to end.`);
await program.programExited(24 * 60 * 60 * 1000).catch(() => {});
await stop();
