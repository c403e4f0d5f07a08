// @vitest-environment jsdom
// A picture that cannot be loaded gives way to its stand-in: in the webview a broken picture
// is drawn as a boxed "?". The main agent's avatar is a companion path the companion may
// not serve, so every place that shows a bot's or a person's picture must fall back.
import { cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { ReactElement } from "react";
import { useStore } from "../src/store/store";
import { NotificationPanel } from "../src/workbench/NotificationBell";
import { BotPick } from "../src/settings/hub/BotPick";
import { MAIN_BOT_AVATAR } from "../src/relay/mainAgent";
import { AvatarImg } from "../src/widgets/AvatarImg";

afterEach(cleanup);

const cases: { name: string; view: () => ReactElement; standIn: (c: HTMLElement) => boolean }[] = [
  {
    name: "a friend request in the bell's panel",
    view: () => {
      useStore.setState({
        notifications: [
          {
            id: "n1",
            type: "friend_request",
            isRead: false,
            data: { from_user_name: "lin", from_user_avatar: "/uploads/avatars/gone.png" },
          },
        ],
      });
      return <NotificationPanel onClose={() => undefined} />;
    },
    standIn: (c) => c.querySelector(".bell-avatar.letter")?.textContent === "L",
  },
  {
    name: "the main bot picked for a hub account",
    view: () => (
      <BotPick
        bots={[{ bot_id: "300000001", name: "Ostrel", avatar_url: MAIN_BOT_AVATAR }]}
        value="300000001"
        onChange={() => undefined}
        testId="pick"
      />
    ),
    standIn: (c) => c.querySelector("img") === null,
  },
];

describe("avatar pictures that fail to load", () => {
  it.each(cases)("$name: the stand-in replaces the broken picture", ({ view, standIn }) => {
    const { container } = render(view());
    const imgs = [...container.querySelectorAll("img")];
    expect(imgs.length).toBeGreaterThan(0);
    for (const img of imgs) fireEvent.error(img);
    expect(container.querySelectorAll("img").length).toBe(0);
    expect(standIn(container)).toBe(true);
  });
});

// What a message's avatar shows at each moment of its picture's load: never a picture that
// has not arrived (the webview draws that as the boxed "?" until the request ends).
describe("an avatar while its picture loads", () => {
  const draw = (src: string) =>
    render(<AvatarImg className="avatar" src={src} fallback={<span data-testid="stand-in">B</span>} />);
  const state = (c: HTMLElement) => ({
    standIn: c.querySelector("[data-testid=stand-in]") !== null,
    picture: [...c.querySelectorAll("img")].some((i) => i.style.display !== "none"),
  });
  it.each([
    { name: "on its way", src: "/uploads/a-slow.png", events: [], want: { standIn: true, picture: false } },
    { name: "arrived", src: "/uploads/a-here.png", events: ["load"], want: { standIn: false, picture: true } },
    { name: "failed", src: "/uploads/a-gone.png", events: ["error"], want: { standIn: true, picture: false } },
    {
      name: "arrived, then failed on a later draw",
      src: "/uploads/a-later.png",
      events: ["load", "error"],
      want: { standIn: true, picture: false },
    },
  ])("$name", ({ src, events, want }) => {
    const { container } = draw(src);
    for (const e of events) {
      const img = container.querySelector("img");
      if (img) fireEvent[e as "load" | "error"](img);
    }
    expect(state(container)).toEqual(want);
  });
  it("a picture that arrived once shows at once when drawn again", () => {
    const first = draw("/uploads/a-again.png");
    fireEvent.load(first.container.querySelector("img")!);
    first.unmount();
    expect(state(draw("/uploads/a-again.png").container)).toEqual({ standIn: false, picture: true });
  });
});
