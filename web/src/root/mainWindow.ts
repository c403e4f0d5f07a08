// The main window's screen and the work it starts when its script loads (that work's
// script loads after the first screen's).
export { App, startMainWindowWork } from "./App";
