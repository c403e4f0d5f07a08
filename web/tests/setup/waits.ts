import { configure } from "@testing-library/dom";

// A wait for the page to show something ends when it shows, or with the test's own time
// limit: not a second later on a busy machine.
configure({ asyncUtilTimeout: 25_000 });
