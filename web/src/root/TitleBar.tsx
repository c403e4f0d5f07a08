import { contract, invoke } from "../bridge/shell";
import { closeWindow, minimize, toggleMaximize } from "../bridge/window";
import { useAppStore } from "../store/app";

const dragRegion = { [contract.dragRegionAttribute]: "" };

async function closeMain() {
  try {
    await invoke("close_window");
  } catch {
    await closeWindow().catch(() => undefined);
  }
}

// The window has no system title bar: this one is the drag area, with the three buttons.
export function TitleBar() {
  const version = useAppStore((s) => s.version);
  return (
    <header className="titlebar" {...dragRegion}>
      <img className="titlebar-avatar" src="./ostrel_avatar.png" alt="" draggable={false} />
      <span className="titlebar-title">Ostrel</span>
      {version && (
        <span className="titlebar-version" data-testid="app-version">
          {version}
        </span>
      )}
      <span className="titlebar-spacer" />
      <button className="titlebar-button" title="最小化" onClick={() => void minimize().catch(() => undefined)}>
        ─
      </button>
      <button className="titlebar-button" title="最大化" onClick={() => void toggleMaximize().catch(() => undefined)}>
        ☐
      </button>
      <button className="titlebar-button titlebar-close" title="关闭" onClick={() => void closeMain()}>
        ✕
      </button>
    </header>
  );
}
