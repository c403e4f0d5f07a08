// @vitest-environment jsdom
// The page's dialogs keep the keys while they are up: each opened by a click and by a key,
// Tab and Shift+Tab from every stop go round inside it, in the events the engine really sends
// (with Shift held, X's ISO_Left_Tab, which WebKitGTK reports as key "Unidentified" and only
// its code as Tab); everything of the page behind it, the dialogs beneath included, is inert,
// so the engine gives it no key, click or focus; and a destructive one opens on 取消.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState, type ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { api } from "../src/api/client";
import { ExportChatModal } from "../src/chat/DmList";
import { AccountSection } from "../src/settings/account/AccountSection";
import { TemplateIntroPopover } from "../src/settings/bots/CreateBotFromTemplateModal";
import { DeleteBotPanel } from "../src/settings/bots/DeleteBotPanel";
import { UserSettingsModal } from "../src/settings/UserSettingsModal";
import { installFakeShell } from "../src/shell/fake-shell";
import { useStore } from "../src/store/store";
import { MaterialPane } from "../src/work/material/MaterialPane";
import { Button } from "../src/widgets/Button";
import { ConfirmDialog } from "../src/widgets/confirm";
import { tabbables } from "../src/widgets/layers";
import { Menu, MenuItem } from "../src/widgets/Menu";
import { Modal } from "../src/widgets/Modal";

let shell: ReturnType<typeof installFakeShell> | null = null;
afterEach(() => {
  cleanup();
  shell?.remove();
  shell = null;
  vi.restoreAllMocks();
});

// The two keys as the engine hands them to the page.
const TAB = { key: "Tab", code: "Tab", keyCode: 9 };
const SHIFT_TAB = { key: "Unidentified", code: "Tab", keyCode: 9, shiftKey: true };

const text = (el: Element | null) =>
  (el?.textContent || el?.getAttribute("aria-label") || el?.tagName.toLowerCase() || "").trim();
const dialogs = () => [...document.querySelectorAll<HTMLElement>("[role=dialog], [role=alertdialog]")];
const titled = (title: string) => () =>
  dialogs().find((d) => d.getAttribute("aria-label") === title || text(d.querySelector(".modal-title")) === title) ??
  null;
const confirmBox = () => screen.queryByTestId("confirm")?.querySelector<HTMLElement>("[role=dialog]") ?? null;
const buttonNamed = (name: string, within: ParentNode = document) =>
  [...within.querySelectorAll<HTMLElement>("button")].find((b) => text(b) === name)!;

// A press as the user gives it: a pointer's, or Enter on the focused control (the engine's
// keydown, then the click it activates).
type How = "click" | "key";
let pressed: HTMLElement | null = null;
function press(el: HTMLElement, how: How) {
  pressed = el;
  if (how === "click") {
    fireEvent.mouseDown(el);
    fireEvent.click(el);
  } else {
    el.focus();
    fireEvent.keyDown(el, { key: "Enter", code: "Enter" });
    fireEvent.click(el);
  }
}

// A page with controls of its own and a button that opens `dialog`.
function Page({ dialog }: { dialog: (close: () => void) => ReactNode }) {
  const [open, setOpen] = useState(false);
  return (
    <div>
      <Button>设置</Button>
      <input aria-label="搜索" />
      <Button onClick={() => setOpen(true)}>打开</Button>
      <Button>发送私信</Button>
      {open && dialog(() => setOpen(false))}
    </div>
  );
}
const openPage = async (how: How) => press(await screen.findByRole("button", { name: "打开" }), how);

const sessions = [
  { id: "s1", device_name: "这台", machine_hash: "m1" },
  { id: "s2", device_name: "旧电脑", machine_hash: "m2" },
];
function accountData() {
  useStore.setState({
    serverUser: { id: "200001", username: "alice" },
    serverToken: "tok",
    deviceInfo: { machineHash: "m1", os: "Linux", deviceName: "这台" },
  });
  shell = installFakeShell({ read_pindle_config: () => ({ username: "alice" }) });
  vi.spyOn(api, "getAccountInfo").mockResolvedValue({ phone: "" });
  vi.spyOn(api, "getLoginSessions").mockResolvedValue({ sessions } as never);
  vi.spyOn(api, "getSecurityLogs").mockResolvedValue({ logs: [] });
  vi.spyOn(api, "getSecurityStatus").mockResolvedValue({ twofa_bound: true } as never);
  vi.spyOn(api, "registerDeviceSession").mockResolvedValue({});
}
async function account(inSettings = false) {
  accountData();
  render(
    <>
      {inSettings ? (
        <UserSettingsModal isOpen onClose={() => undefined} defaultSection="account" />
      ) : (
        <AccountSection />
      )}
      <ConfirmDialog />
    </>,
  );
  await waitFor(() => expect(screen.getAllByTestId("session-card")).toHaveLength(2));
}
const otherCard = () => screen.getAllByTestId("session-card").find((c) => c.textContent?.includes("旧电脑"))!;

const bot = { bot_id: "300000002", name: "小助手" } as never;
const asset = {
  id: "a1",
  category: "character",
  folder: "",
  name: "img2.png",
  storedName: "img2.png",
  relPath: "素材/人物/img2.png",
  absPath: "/lib/素材/人物/img2.png",
  mediaKind: "audio",
  bytes: 10,
};

interface Row {
  // Draws the page part with the dialog still closed.
  mount: () => Promise<void>;
  open: (how: How) => Promise<void>;
  dialog: () => HTMLElement | null;
  // The stop the dialog opens on, where it says.
  first?: string;
}
const ROWS: [string, Row][] = [
  [
    "the confirmation of 注销账号",
    {
      mount: () => account(),
      open: async (how) => press(buttonNamed("注销账号"), how),
      dialog: confirmBox,
      first: "取消",
    },
  ],
  [
    "确认退出设备 from a device card's 删除",
    {
      mount: () => account(),
      open: async (how) => press(buttonNamed("删除", otherCard()), how),
      dialog: titled("确认退出设备"),
      first: "取消",
    },
  ],
  [
    "删除设备 from a device card's menu",
    {
      mount: () => account(),
      open: async (how) => {
        fireEvent.contextMenu(otherCard());
        press(await screen.findByRole("menuitem", { name: "删除设备" }), how);
      },
      dialog: confirmBox,
      first: "取消",
    },
  ],
  [
    "删除机器人 in the middle of the window",
    {
      mount: async () => {
        render(
          <Page
            dialog={(close) => (
              <DeleteBotPanel bot={bot} alias="helper" onCancel={close} onConfirm={async () => close()} />
            )}
          />,
        );
      },
      open: openPage,
      dialog: titled("删除机器人"),
      first: "取消",
    },
  ],
  [
    "删除机器人 beside the bot's menu",
    {
      mount: async () => {
        render(
          <Page
            dialog={(close) => (
              <DeleteBotPanel
                bot={bot}
                alias={null}
                at={{ left: 20, top: 20 }}
                onCancel={close}
                onConfirm={async () => close()}
              />
            )}
          />,
        );
      },
      open: openPage,
      dialog: titled("删除机器人"),
      first: "取消",
    },
  ],
  [
    "删除素材 from a card's 删除",
    {
      mount: async () => {
        const work = { list: vi.fn(async () => ({ assets: [asset], folders: [], canCreateFolder: true })) };
        render(<MaterialPane category="character" categoryLabel="人物" api={work as never} />);
        await waitFor(() => expect(document.querySelector("[data-asset]")).toBeTruthy());
      },
      open: async (how) => press(buttonNamed("删除", document.querySelector("[data-asset]")!), how),
      dialog: titled("删除素材？"),
      first: "取消",
    },
  ],
  [
    "a confirmation over the settings dialog",
    {
      mount: () => account(true),
      open: async (how) => press(buttonNamed("注销账号"), how),
      dialog: confirmBox,
      first: "取消",
    },
  ],
  [
    "the settings dialog",
    {
      mount: async () => {
        accountData();
        render(<Page dialog={(close) => <UserSettingsModal isOpen onClose={close} defaultSection="account" />} />);
      },
      open: async (how) => {
        await openPage(how);
        await waitFor(() => expect(screen.getAllByTestId("session-card")).toHaveLength(2));
      },
      dialog: titled("用户设置"),
    },
  ],
  [
    "导出聊天记录",
    {
      mount: async () => {
        render(<Page dialog={(close) => <ExportChatModal channelId="c1" channelName="lin" onClose={close} />} />);
      },
      open: openPage,
      dialog: titled("导出聊天记录"),
    },
  ],
  [
    "the shared titled dialog",
    {
      mount: async () => {
        render(
          <Page
            dialog={(close) => (
              <Modal isOpen onClose={close} title="改名">
                <input aria-label="名字" />
                <Button onClick={close}>保存</Button>
              </Modal>
            )}
          />,
        );
      },
      open: openPage,
      dialog: titled("改名"),
    },
  ],
];

// The dialogs on top of `top` (its own menus) are its too; everything else is behind it.
const behind = (top: HTMLElement) =>
  [...document.querySelectorAll<HTMLElement>("button, input, select, textarea, a[href], [tabindex]")].filter(
    (el) => !top.contains(el),
  );

describe("a page dialog keeps the keys while it is up", () => {
  const cases = ROWS.flatMap(([name, row]) => (["click", "key"] as const).map((how) => [name, how, row] as const));
  it.each(cases)("%s, opened by %s", async (_, how, row) => {
    await row.mount();
    const focus = vi.spyOn(HTMLElement.prototype, "focus");
    await row.open(how);
    await waitFor(() => expect(row.dialog()).toBeTruthy());
    const top = row.dialog()!;
    if (row.first) {
      // On 取消, with the ring when a key opened it, as the page's other confirmations do.
      expect(text(document.activeElement)).toBe(row.first);
      const ring = how === "key";
      expect(focus).toHaveBeenLastCalledWith(
        ring ? { preventScroll: true, focusVisible: true } : { preventScroll: true },
      );
    }
    expect(top.contains(document.activeElement)).toBe(true);

    // Nothing behind takes a key, a click or the focus; the dialog's own stops do.
    const back = behind(top);
    expect(back.length).toBeGreaterThan(0);
    expect(back.filter((el) => !el.closest("[inert]")).map(text)).toEqual([]);
    const stops = tabbables(top);
    expect(stops.length).toBeGreaterThanOrEqual(2);
    expect(stops.filter((el) => el.closest("[inert]")).map(text)).toEqual([]);

    // From every stop, each way round: the key is the page's, and the next stop is inside.
    stops.forEach((stop, i) => {
      for (const [key, step] of [
        [SHIFT_TAB, -1],
        [TAB, 1],
      ] as const) {
        stop.focus();
        expect(fireEvent.keyDown(stop, key), `${key.key} from ${text(stop)} left to the engine`).toBe(false);
        expect(document.activeElement).toBe(stops[(i + step + stops.length) % stops.length]);
      }
    });

    // Escape closes it: the page behind is live again and has its focus back.
    await act(async () => {
      fireEvent.keyDown(document.activeElement!, { key: "Escape", code: "Escape" });
    });
    await waitFor(() => expect(row.dialog()).toBeNull());
    expect(document.querySelectorAll("[inert]")).toHaveLength(0);
    expect(screen.queryByTestId("confirm")).toBeNull();
    // A key's opener (unless it was a menu's item, gone with its menu) has the focus again.
    if (how === "key" && pressed?.isConnected) expect(document.activeElement).toBe(pressed);
  });
});

describe("only the topmost layer takes input", () => {
  it("a confirmation over the settings dialog shuts the settings until it closes", async () => {
    await account(true);
    const settings = titled("用户设置")()!;
    const deleteAccount = buttonNamed("注销账号");
    await act(async () => press(deleteAccount, "key"));
    await waitFor(() => expect(confirmBox()).toBeTruthy());
    expect(settings.closest("[inert]") ?? settings.querySelector(".settings-nav")?.closest("[inert]")).toBeTruthy();
    expect(deleteAccount.closest("[inert]")).toBeTruthy();
    await act(async () => fireEvent.click(buttonNamed("取消", confirmBox()!)));
    await waitFor(() => expect(confirmBox()).toBeNull());
    expect(deleteAccount.closest("[inert]")).toBeNull();
    expect(document.activeElement).toBe(deleteAccount);
  });

  it("the window's frame the page draws stays live under a dialog", async () => {
    render(
      <>
        <header data-window-frame>
          <Button>最小化</Button>
        </header>
        <Page dialog={(close) => <Modal isOpen onClose={close} title="改名" />} />
      </>,
    );
    await openPage("click");
    await waitFor(() => expect(titled("改名")()).toBeTruthy());
    expect(buttonNamed("最小化").closest("[inert]")).toBeNull();
    expect(buttonNamed("设置").closest("[inert]")).toBeTruthy();
  });

  it("a template's introduction, put in the body from the dialog, stays live above it", async () => {
    function Intro() {
      const [anchor, setAnchor] = useState<HTMLElement | null>(null);
      const [open, setOpen] = useState(true);
      return (
        <Modal isOpen onClose={() => undefined} title="点击头像选择模板">
          <Button ref={setAnchor}>客服</Button>
          {anchor && open && (
            <TemplateIntroPopover
              anchor={anchor}
              template={{ name: "客服", intro_content: "回答客户的问题" } as never}
              id="intro"
              onClose={() => setOpen(false)}
              onPointerEnter={() => undefined}
              onPointerLeave={() => undefined}
            />
          )}
        </Modal>
      );
    }
    render(
      <>
        <Button>设置</Button>
        <Intro />
      </>,
    );
    const close = await screen.findByRole("button", { name: "关闭介绍" });
    expect(close.closest("[inert]")).toBeNull();
    expect(buttonNamed("设置").closest("[inert]")).toBeTruthy();
    fireEvent.click(close);
    expect(screen.queryByRole("tooltip")).toBeNull();
    expect(buttonNamed("设置").closest("[inert]")).toBeTruthy();
  });

  it("a menu of the dialog stays live above it; a view put in behind later is shut too", async () => {
    function WithMenu() {
      const [menu, setMenu] = useState(false);
      return (
        <Modal isOpen onClose={() => undefined} title="频道">
          <Button onClick={() => setMenu(true)}>更多</Button>
          {menu && (
            <Menu x={10} y={10} label="更多" onClose={() => setMenu(false)}>
              <MenuItem onClick={() => setMenu(false)}>重命名</MenuItem>
            </Menu>
          )}
        </Modal>
      );
    }
    function Later() {
      const [toast, setToast] = useState(false);
      return (
        <>
          <Button onClick={() => setToast(true)}>提示</Button>
          {toast && <Button>知道了</Button>}
        </>
      );
    }
    render(
      <>
        <Later />
        <WithMenu />
      </>,
    );
    const later = buttonNamed("提示");
    expect(later.closest("[inert]")).toBeTruthy();
    // A click a script gives it (jsdom does not keep inert's clicks away), as a late render.
    await act(async () => later.click());
    await waitFor(() => expect(buttonNamed("知道了").closest("[inert]")).toBeTruthy());
    await act(async () => fireEvent.click(buttonNamed("更多")));
    const item = screen.getByRole("menuitem", { name: "重命名" });
    expect(item.closest("[inert]")).toBeNull();
    expect(buttonNamed("更多").closest("[inert]")).toBeNull();
  });
});
