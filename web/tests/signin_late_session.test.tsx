// @vitest-environment jsdom
// The main window's signed-in session lives in a script that loads after the first screen:
// it can arrive while a sign-in is under way. The sign-in must come through that whole.
import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";

const gates = vi.hoisted(() => {
  let openParts: () => void = () => undefined;
  const parts = new Promise<void>((resolve) => (openParts = resolve));
  return { parts, openParts, partsLoaded: false };
});

// The rest of the main window's script arrives when the test lets it.
vi.mock("../src/root/mainWindowParts", async (importOriginal) => {
  await gates.parts;
  const real = await importOriginal<typeof import("../src/root/mainWindowParts")>();
  gates.partsLoaded = true;
  // The signed-in session's own hooks, in their order; the screens behind it stay out.
  const empty = () => null;
  return {
    ...real,
    ReadyBody: empty,
    ReadyHosts: empty,
    WindowOverlays: empty,
    SignedInDialog: empty,
    AddMembersHost: empty,
    AudioBackendBanner: empty,
  };
});

import { installFakeShell } from "../src/shell/fake-shell";
import * as mainAgent from "../src/relay/mainAgent";
import { useStore } from "../src/store/store";
import { App } from "../src/root/App";
import { ApiService } from "../src/api/client";
import { followAccount } from "../src/auth/accountClient";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe("a sign-in while the signed-in session's script arrives", () => {
  it("keeps its token: every request after it is signed in, and the user stays signed in", async () => {
    let keyringTook: () => void = () => undefined;
    const shell = installFakeShell({
      get_first_run_state: () => ({ initialized: true }),
      firstrun_status: () => ({ state: "ready" }),
      get_app_version: () => "1.0.0",
      providers_list: () => [{ reference: "p", baseUrl: "http://127.0.0.1:1", model: "m" }],
      read_pindle_config: ({ key }: { key: string }) =>
        key === "credentials" ? { username: "100001", remember: true } : null,
      // The keyring takes the remembered password slowly: the script arrives meanwhile.
      signin_secret_set: () => new Promise<void>((resolve) => (keyringTook = resolve)),
      write_pindle_config: () => null,
      restrict_config_file: () => null,
    });
    vi.spyOn(mainAgent, "ensureMainAgent").mockResolvedValue({ leftUndone: null } as never);
    const answered: { path: string; status: number }[] = [];
    vi.spyOn(globalThis, "fetch").mockImplementation(async (input, init) => {
      const path = new URL(String(input)).pathname;
      const auth = new Headers(init?.headers).get("Authorization");
      const status = path === "/api/auth/login" || auth === "Bearer t-new" ? 200 : 401;
      answered.push({ path, status });
      const body = path === "/api/auth/login" ? { token: "t-new", user: { id: 100001, username: "demo" } } : {};
      return new Response(JSON.stringify(status === 200 ? body : { message: "未登录或登录已过期" }), { status });
    });
    try {
      render(<App />);
      const account = (await screen.findByTestId("signin-account")) as HTMLInputElement;
      await waitFor(() => expect(account.value).toBe("100001"));
      fireEvent.change(screen.getByTestId("signin-password"), { target: { value: "demo123456" } });
      fireEvent.click(screen.getByTestId("signin-submit"));
      await waitFor(() => expect(shell.calls.some((c) => c.cmd === "signin_secret_set")).toBe(true));

      await act(async () => gates.openParts());
      await waitFor(() => expect(gates.partsLoaded).toBe(true));
      // Its hooks have mounted: the credential prompt's listeners are asked for.
      await waitFor(() => expect(shell.calls.some((c) => c.cmd === "plugin:event|listen")).toBe(true));

      await act(async () => keyringTook());
      // The sign-in's last request has its answer (a 401 before it has signed out by then).
      await waitFor(() => expect(answered.some((a) => a.path.startsWith("/api/dm/list"))).toBe(true));
      expect(answered.filter((a) => a.status === 401)).toEqual([]);
      expect(useStore.getState().serverUser?.id).toBe("100001");
      expect(screen.queryByTestId("signin")).toBeNull();
    } finally {
      useStore.getState().clearServerAuth();
      shell.remove();
    }
  });

  // The store is where the sign-in is: a sign-out takes the client's token with it, a 401 to
  // the token it holds signs out, and one to a request from before a newer sign-in does not.
  it("the client follows the store's sign-in", async () => {
    let answerLate: () => void = () => undefined;
    const late = new Promise<void>((r) => (answerLate = r));
    const sent: string[] = [];
    const client = new ApiService(
      () => "http://127.0.0.1:1",
      async (url, init) => {
        const auth = new Headers(init.headers).get("Authorization") ?? "none";
        sent.push(auth);
        if (url.endsWith("/late")) await late;
        return new Response("{}", { status: auth === "Bearer fresh" ? 200 : 401 });
      },
    );
    const user = { id: "100001", username: "demo" } as never;
    const off = followAccount(useStore, client);
    try {
      useStore.getState().setServerAuth("old", user);
      expect(client.token).toBe("old");
      useStore.getState().clearServerAuth();
      expect(client.token).toBeNull();

      // Sent signed out, answered after the next sign-in.
      const before = client.request("/late").catch(() => undefined);
      useStore.getState().setServerAuth("fresh", user);
      answerLate();
      await before;
      await client.request("/ok");
      expect(client.token).toBe("fresh");
      expect(useStore.getState().serverUser?.id).toBe("100001");

      // The token the client holds is refused: the user is signed out.
      client.setToken("stale");
      await client.request("/x").catch(() => undefined);
      await waitFor(() => expect(useStore.getState().serverUser).toBeNull());
      expect(client.token).toBeNull();
      expect(sent).toEqual(["none", "Bearer fresh", "Bearer stale"]);
    } finally {
      off();
      useStore.getState().clearServerAuth();
    }
  });
});
