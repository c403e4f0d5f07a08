// The canvas window's page: its own screen and nothing of the main window's.
import { show } from "./boot";
import { CanvasWindowApp } from "./workbench/CanvasWindowApp";

show(<CanvasWindowApp />);
