import { configure } from "@testing-library/dom";

// React's act() warns unless the environment says it is a test environment.
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// Waits for what a page shows (findBy…, waitFor) allow for a slow, busy machine.
configure({ asyncUtilTimeout: 10_000 });
