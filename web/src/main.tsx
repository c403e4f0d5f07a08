// The main window's page. Its first screen's modules are all named in index.html, so they
// are fetched side by side instead of one after another. An address that names the canvas
// window still opens that window here; the program opens it on canvas.html, which parses
// only the canvas screen.
import { show } from "./boot";
import "./root/mainWindowStart";
import { isCanvasAddress } from "./root/address";
import { App, startMainWindowWork } from "./root/mainWindow";
import { phaseAnsweredOr } from "./root/phase";
import { installChatSizing } from "./settings/appearance/chatSizing";

// How long the window shows only its background before the loading screen, should the
// question of which screen comes first take unusually long.
const FIRST_SCREEN_WAIT_MS = 1000;

if (isCanvasAddress(location.search))
  void import("./workbench/CanvasWindowApp").then((m) => show(<m.CanvasWindowApp />));
else {
  // Before the first screen: a kept 紧凑模式 or scale never shows at the default first.
  installChatSizing();
  startMainWindowWork();
  void phaseAnsweredOr(FIRST_SCREEN_WAIT_MS).then(() => show(<App />));
}
