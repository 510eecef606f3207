import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { Root } from "./app/Root";
import "./styles.css";

const container = document.getElementById("root");
if (!container) throw new Error('The page has no element with the id "root".');
const root = createRoot(container);
// The first render runs at once, in the task that runs this script, rather than in a task of its own
// queued behind the page's load events: the main layout reaches the screen a frame sooner or so.
flushSync(() =>
  root.render(
    <StrictMode>
      <Root />
    </StrictMode>,
  ),
);
