// Imported by the main window's page before its screen's modules: whether it opens on first
// run or on the sign-in is asked while those still run.
import { startPhaseCheck } from "./phase";
import { isCanvasAddress } from "./address";

if (!isCanvasAddress(location.search)) startPhaseCheck();
