// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState, type ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Dialog, type DialogProps } from "../src/widgets/Dialog";
import { Menu, MenuItem, MenuSeparator } from "../src/widgets/Menu";
import { Modal } from "../src/widgets/Modal";
import { ConfirmDialog, showConfirm } from "../src/widgets/confirm";
import { Button } from "../src/widgets/Button";
import { toast, ToastContainer } from "../src/widgets/toast";
import { SupervisorTabList } from "../src/workbench/SupervisorTabList";
import { defaultSupervisorTable, supervisorRailFromTable } from "../src/bots/supervisors";

afterEach(cleanup);

const tab = (shift = false) =>
  fireEvent.keyDown(document.activeElement ?? document.body, { key: "Tab", shiftKey: shift });
const escape = (at: Element = document.activeElement ?? document.body) => fireEvent.keyDown(at, { key: "Escape" });
const focused = () =>
  (document.activeElement as HTMLElement | null)?.textContent || document.activeElement?.getAttribute("aria-label");

// An opener button and the dialog it shows, so focus has somewhere to come from.
function Opened({ children, ...props }: Omit<DialogProps, "open"> & { children?: ReactNode }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button onClick={() => setOpen(true)}>打开</button>
      <Dialog
        {...props}
        open={open}
        onClose={() => {
          props.onClose?.();
          setOpen(false);
        }}
      >
        {children}
      </Dialog>
    </>
  );
}

// An opener button and the menu it shows; its item closes the menu.
function MenuOpener() {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button onClick={() => setOpen(true)}>菜单</button>
      {open && (
        <Menu label="消息" onClose={() => setOpen(false)}>
          <MenuItem onClick={() => setOpen(false)}>一项</MenuItem>
        </Menu>
      )}
    </>
  );
}

describe("Dialog focus", () => {
  it("moves in on opening, goes round with Tab and Shift+Tab, and returns to the opener on closing", () => {
    render(
      <Opened label="三个按钮">
        <button>一</button>
        <button disabled>停用</button>
        <input aria-label="二" />
        <button style={{ display: "none" }}>藏起</button>
        <button>三</button>
      </Opened>,
    );
    const opener = screen.getByText("打开");
    opener.focus();
    fireEvent.click(opener);
    const dialog = screen.getByRole("dialog");
    expect(dialog.contains(document.activeElement)).toBe(true);
    const walk: (string | null | undefined)[] = [];
    for (let i = 0; i < 4; i++) {
      tab();
      walk.push(focused());
    }
    expect(walk).toEqual(["一", "二", "三", "一"]);
    tab(true);
    expect(focused()).toBe("三");
    escape();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("leaves the focus where a child put it on opening", () => {
    function Child() {
      return <input aria-label="名字" autoFocus />;
    }
    render(
      <Opened label="命名">
        <button>先</button>
        <Child />
      </Opened>,
    );
    fireEvent.click(screen.getByText("打开"));
    expect(focused()).toBe("名字");
  });

  it("a Tab it moves itself asks the engine to show the focus, as the browser's own Tab would", () => {
    render(
      <Opened label="两个按钮">
        <button>一</button>
        <button>二</button>
      </Opened>,
    );
    fireEvent.click(screen.getByText("打开"));
    const focus = vi.spyOn(HTMLElement.prototype, "focus");
    tab();
    expect(focused()).toBe("一");
    expect(focus).toHaveBeenLastCalledWith({ focusVisible: true });
    focus.mockRestore();
  });

  it("keeps Tab inside even when the focus had slipped out to the page", () => {
    render(
      <Opened label="一个按钮">
        <button>唯一</button>
      </Opened>,
    );
    fireEvent.click(screen.getByText("打开"));
    (document.activeElement as HTMLElement).blur();
    tab();
    expect(focused()).toBe("唯一");
  });
});

describe("Focus moved by the page's own keys", () => {
  // The arrows of a menu and of the supervisor tabs move the focus from script, as the
  // dialog's Tab does: each must ask the engine to show it, or the ring stays hidden.
  const tabs = () => (
    <SupervisorTabList
      slots={supervisorRailFromTable(defaultSupervisorTable("900000001")).slots}
      activeIndex={0}
      stageHeight={100}
      onSelect={() => undefined}
      onCreateSupervisor={() => undefined}
      onRenameLabel={async () => ({ ok: true })}
    />
  );
  // The tab's menu, opened from the keyboard as Shift+F10 would: Escape hands the focus back
  // to the tab.
  const tabMenu = () => {
    const t = screen.getByTestId("sv-tab-0");
    t.focus();
    fireEvent.keyDown(t, { key: "ContextMenu" });
    return screen.getByRole("menuitem", { name: "修改标签" });
  };
  const menu = () => (
    <Menu x={10} y={10} label="消息" onClose={() => undefined}>
      <MenuItem>复制</MenuItem>
      <MenuItem>删除</MenuItem>
    </Menu>
  );
  it.each([
    ["a menu's ArrowDown", menu, () => screen.getByRole("menu"), "ArrowDown", "复制"],
    ["a menu's End", menu, () => screen.getByRole("menu"), "End", "删除"],
    ["the supervisor tabs' ArrowDown", tabs, () => screen.getByTestId("sv-tab-0"), "ArrowDown", "sv-tab-1"],
    ["the supervisor tabs' ArrowUp", tabs, () => screen.getByTestId("sv-tab-0"), "ArrowUp", "sv-tab-4"],
    ["the supervisor tab menu's Escape", tabs, tabMenu, "Escape", "sv-tab-0"],
  ] as const)("%s shows the focus as the engine's own Tab would", (_, view, from, key, to) => {
    render(view());
    const start = from();
    start.focus();
    const focus = vi.spyOn(HTMLElement.prototype, "focus");
    fireEvent.keyDown(start, { key });
    const at = document.activeElement as HTMLElement;
    expect(at.textContent === to || at.dataset.testid === to).toBe(true);
    expect(focus).toHaveBeenCalledTimes(1);
    expect(focus).toHaveBeenLastCalledWith({ focusVisible: true });
    focus.mockRestore();
  });
});

describe("Focus handed back when a layer closes", () => {
  // Back on the opener as the input that closed the layer moved it: a key's move shows the
  // ring, a click's does not.
  const outside = () => fireEvent.mouseDown(document.body);
  it.each([
    ["a menu closed by Escape", () => <MenuOpener />, "菜单", () => escape(), true],
    ["a menu closed by a click outside", () => <MenuOpener />, "菜单", outside, false],
    ["a dialog closed by Escape", () => <Opened label="导出" />, "打开", () => escape(), true],
  ] as const)("%s", (_, view, opener, close, ring) => {
    render(view());
    const button = screen.getByRole("button", { name: opener });
    button.focus();
    fireEvent.click(button);
    expect(document.activeElement).not.toBe(button);
    const focus = vi.spyOn(HTMLElement.prototype, "focus");
    act(() => close());
    expect(document.activeElement).toBe(button);
    expect(focus).toHaveBeenLastCalledWith(
      ring ? { preventScroll: true, focusVisible: true } : { preventScroll: true },
    );
    focus.mockRestore();
  });
});

describe("Dialog names", () => {
  it.each([
    ["a text", { label: "导出聊天记录" }, "aria-label", "导出聊天记录"],
    ["its title's id", { labelledBy: "t1" }, "aria-labelledby", "t1"],
  ] as const)("is modal and named by %s", (_, props, attr, value) => {
    render(<Dialog {...props}>内容</Dialog>);
    const d = screen.getByRole("dialog");
    expect(d.getAttribute("aria-modal")).toBe("true");
    expect(d.getAttribute(attr)).toBe(value);
  });

  it("names a Modal by its visible title and an alert dialog by its role", () => {
    render(
      <>
        <Modal isOpen title="添加好友" onClose={() => undefined}>
          正文
        </Modal>
        <Dialog alert label="需要你的批准" />
      </>,
    );
    expect(screen.getByRole("dialog", { name: "添加好友" })).toBeTruthy();
    expect(screen.getByRole("alertdialog", { name: "需要你的批准" })).toBeTruthy();
  });
});

describe("Buttons that draw as what they are", () => {
  // A tab, a row or a tile keeps its own class for its look: no shape of the button family
  // may paint a compact button's face and padding over it, and the roles and states a
  // screen reader and the window checks find it by come through.
  it.each([
    ["tab", { role: "tab", "aria-selected": true }, "tab", { selected: true }],
    ["tab", { "aria-pressed": true }, "button", { pressed: true }],
    ["tab", { role: "radio", "aria-checked": true }, "radio", { checked: true }],
    ["row", { role: "menuitem" }, "menuitem", {}],
    ["tile", { "aria-describedby": "intro" }, "button", { description: "介绍" }],
    ["plain", {}, "button", {}],
    ["window", {}, "button", {}],
  ] as const)("a %s button with %o is found as a %s", (kind, props, role, query) => {
    render(
      <>
        <span id="intro">介绍</span>
        <Button kind={kind} className="own-look" {...props}>
          选项
        </Button>
      </>,
    );
    const b = screen.getByRole(role, { name: "选项", ...query });
    expect(b.tagName).toBe("BUTTON");
    expect([...b.classList].filter((c) => /^ui-btn-(compact|dialog|field|overlay)$/.test(c))).toEqual([]);
    expect(b.classList).toContain("own-look");
  });
});

describe("Close buttons", () => {
  // What each one closes, once its button is pressed by its name.
  it.each([
    [
      "a Modal's ×",
      (close: () => void) => (
        <Modal isOpen title="添加好友" onClose={close}>
          正文
        </Modal>
      ),
      "关闭",
    ],
    [
      "a close with a name of its own",
      (close: () => void) => (
        <Button kind="close" aria-label="关闭介绍" title="介绍" onClick={close}>
          ×
        </Button>
      ),
      "关闭介绍",
    ],
  ] as const)("%s is a button named for what it does, not by its glyph", (_, view, name) => {
    const close = vi.fn();
    render(view(close));
    expect(screen.queryByRole("button", { name: /^[×✕]$/ })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name }));
    expect(close).toHaveBeenCalledOnce();
  });

  it("dismisses a toast by its close button's name", () => {
    render(<ToastContainer />);
    act(() => toast("已保存", "success"));
    expect(screen.getByText("已保存")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "关闭" }));
    expect(screen.queryByText("已保存")).toBeNull();
  });

  it("leaves other buttons named by their text, whatever their title", () => {
    render(
      <Button kind="primary" title="保存到本机">
        保存
      </Button>,
    );
    expect(screen.getByRole("button", { name: "保存" })).toBeTruthy();
  });
});

describe("Dialog closing", () => {
  const backdrop = () => screen.getByTestId("bd");
  it.each([
    ["Escape closes", {}, () => escape(), 1],
    ["a press on the backdrop closes", {}, () => fireEvent.mouseDown(backdrop()), 1],
    ["a press inside does not", {}, () => fireEvent.mouseDown(screen.getByText("里面")), 0],
    ["no outside close keeps typed input", { closeOnOutside: false }, () => fireEvent.mouseDown(backdrop()), 0],
    ["no outside close still takes Escape", { closeOnOutside: false }, () => escape(), 1],
    ["busy ignores Escape", { busy: true }, () => escape(), 0],
    ["busy ignores the backdrop", { busy: true }, () => fireEvent.mouseDown(backdrop()), 0],
    [
      "Escape composing a character is the input method's",
      {},
      () => fireEvent.keyDown(document.activeElement!, { key: "Escape", isComposing: true }),
      0,
    ],
  ] as const)("%s", (_, props, act_, calls) => {
    const onClose = vi.fn();
    render(
      <Dialog {...props} onClose={onClose} label="测试" backdropTestId="bd">
        <div>里面</div>
      </Dialog>,
    );
    act_();
    expect(onClose).toHaveBeenCalledTimes(calls);
  });

  it("lets a field inside that handles Escape itself keep it", () => {
    const onClose = vi.fn();
    render(
      <Dialog onClose={onClose} label="改名">
        <input aria-label="名" onKeyDown={(e) => e.key === "Escape" && e.stopPropagation()} />
      </Dialog>,
    );
    escape(screen.getByLabelText("名"));
    expect(onClose).not.toHaveBeenCalled();
  });

  it("closes only the topmost of nested dialogs, by Escape and by its backdrop", () => {
    const outer = vi.fn();
    const inner = vi.fn();
    const { rerender } = render(
      <Dialog onClose={outer} label="外" backdropTestId="outer">
        <Dialog portal onClose={inner} label="内" backdropTestId="inner" />
      </Dialog>,
    );
    escape();
    expect([outer.mock.calls.length, inner.mock.calls.length]).toEqual([0, 1]);
    fireEvent.mouseDown(screen.getByTestId("inner"));
    expect([outer.mock.calls.length, inner.mock.calls.length]).toEqual([0, 2]);
    // The outer backdrop under the inner one is not the top layer's.
    fireEvent.mouseDown(screen.getByTestId("outer"));
    expect(outer).not.toHaveBeenCalled();
    rerender(<Dialog onClose={outer} label="外" backdropTestId="outer" />);
    escape();
    expect(outer).toHaveBeenCalledTimes(1);
  });

  it("answers a confirmation over a Modal with Escape and leaves the Modal open", async () => {
    const modalClose = vi.fn();
    render(
      <>
        <Modal isOpen title="设置" onClose={modalClose}>
          正文
        </Modal>
        <ConfirmDialog />
      </>,
    );
    let answer: Promise<boolean> = Promise.resolve(true);
    act(() => {
      answer = showConfirm({ title: "删除？", message: "删掉就没了" });
    });
    expect(screen.getByRole("dialog", { name: "删除？" })).toBeTruthy();
    escape();
    await expect(answer).resolves.toBe(false);
    expect(modalClose).not.toHaveBeenCalled();
    expect(screen.queryByRole("dialog", { name: "删除？" })).toBeNull();
    expect(screen.getByRole("dialog", { name: "设置" })).toBeTruthy();
  });
});

describe("Menu", () => {
  function WithMenu({ onClose = () => undefined, inDialog = false }: { onClose?: () => void; inDialog?: boolean }) {
    const [open, setOpen] = useState(true);
    const menu = open && (
      <Menu
        x={10}
        y={10}
        label="消息"
        keepOpenWithin=".side-picker"
        onClose={() => {
          onClose();
          setOpen(false);
        }}
      >
        <MenuItem>复制</MenuItem>
        <MenuItem disabled>撤回</MenuItem>
        <MenuSeparator />
        <MenuItem danger>删除</MenuItem>
      </Menu>
    );
    const body = (
      <>
        <button>别处</button>
        <div className="side-picker">选择器</div>
        {menu}
      </>
    );
    return inDialog ? (
      <Dialog label="外层" onClose={() => undefined}>
        {body}
      </Dialog>
    ) : (
      body
    );
  }

  it("is a named menu of items, the danger one marked", () => {
    render(<WithMenu />);
    const m = screen.getByRole("menu", { name: "消息" });
    expect(m.getAttribute("data-testid")).toBe("context-menu");
    expect(screen.getAllByRole("menuitem").map((b) => b.textContent)).toEqual(["复制", "撤回", "删除"]);
    expect(screen.getByRole("separator")).toBeTruthy();
    expect(screen.getByText("删除").classList).toContain("menu-danger");
  });

  it("walks its enabled items with the arrow keys, Home and End", () => {
    render(<WithMenu />);
    const m = screen.getByRole("menu");
    expect(document.activeElement).toBe(m);
    const seen = ["ArrowDown", "ArrowDown", "ArrowDown", "ArrowUp", "End", "Home", "ArrowUp"].map((key) => {
      fireEvent.keyDown(document.activeElement!, { key });
      return focused();
    });
    expect(seen).toEqual(["复制", "删除", "复制", "删除", "删除", "复制", "删除"]);
  });

  it.each([
    ["Escape", () => escape(), 1],
    ["a press elsewhere", () => fireEvent.mouseDown(screen.getByText("别处")), 1],
    ["a press on an item", () => fireEvent.mouseDown(screen.getByText("复制")), 0],
    ["a press in its companion picker", () => fireEvent.mouseDown(screen.getByText("选择器")), 0],
    ["Tab", () => fireEvent.keyDown(screen.getByRole("menu"), { key: "Tab" }), 1],
  ] as const)("%s", (_, act_, calls) => {
    const onClose = vi.fn();
    render(<WithMenu onClose={onClose} />);
    act_();
    expect(onClose).toHaveBeenCalledTimes(calls);
  });

  it("inside a dialog, takes Escape and the outside press for itself and leaves the dialog open", () => {
    const onClose = vi.fn();
    render(<WithMenu inDialog onClose={onClose} />);
    escape();
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("menu")).toBeNull();
    expect(screen.getByRole("dialog", { name: "外层" })).toBeTruthy();
  });

  it("gives the focus back to where it was when it closes", () => {
    render(<MenuOpener />);
    const opener = screen.getByText("菜单");
    opener.focus();
    fireEvent.click(opener);
    expect(document.activeElement).toBe(screen.getByRole("menu"));
    fireEvent.click(screen.getByText("一项"));
    expect(document.activeElement).toBe(opener);
  });

  it("hands a dialog opened from its item the menu's opener to return to", () => {
    function Host() {
      const [menu, setMenu] = useState(false);
      const [dialog, setDialog] = useState(false);
      return (
        <>
          <button onClick={() => setMenu(true)}>更多</button>
          {menu && (
            <Menu onClose={() => setMenu(false)}>
              <MenuItem
                onClick={() => {
                  setMenu(false);
                  setDialog(true);
                }}
              >
                重命名
              </MenuItem>
            </Menu>
          )}
          <Dialog open={dialog} label="重命名" onClose={() => setDialog(false)} />
        </>
      );
    }
    render(<Host />);
    const opener = screen.getByText("更多");
    opener.focus();
    fireEvent.click(opener);
    fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" });
    fireEvent.click(screen.getByText("重命名"));
    expect(screen.getByRole("dialog")).toBeTruthy();
    escape();
    expect(document.activeElement).toBe(opener);
  });
});
