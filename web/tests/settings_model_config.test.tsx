// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { installFakeShell, type Handler } from "../src/shell/fake-shell";
import { api } from "../src/api/client";
import { ModelConfigSection } from "../src/settings/modelconfig/ModelConfigSection";

let shell: ReturnType<typeof installFakeShell> | null = null;
afterEach(() => {
  cleanup();
  shell?.remove();
  shell = null;
  vi.restoreAllMocks();
});

const LOCAL_BASE = "http://127.0.0.1:8080/v1";
// The service's catalogue: a named provider first, then the local preset (the custom kind
// naming the local server's address and models).
const DEEPSEEK = {
  id: "deepseek",
  name: "DeepSeek",
  baseUrl: "https://api.deepseek.com/v1",
  models: [{ id: "deepseek-chat", kind: "chat" }],
};
const LOCAL = { id: "custom", name: "本地模型", baseUrl: LOCAL_BASE, models: [{ id: "local-chat", kind: "chat" }] };

const DIVERGED = { state: "diverged", items: [{ kind: "provider-uri", key: "deepseek.main" }], actual: [], note: "" };
const EQUAL = { state: "equal", items: [], actual: [], note: "" };

function open(report: () => unknown, catalogue: unknown[] = [DEEPSEEK, LOCAL], extra: Record<string, Handler> = {}) {
  vi.spyOn(api, "getAiProviders").mockResolvedValue(catalogue as never);
  shell = installFakeShell({
    providers_list: () => [],
    agents_list: () => [{ alias: "main", providerRef: "deepseek.main" }],
    get_video_config: () => ({ models: [] }),
    keys_status: () => ({}),
    pending_restart_check: report,
    ...extra,
  });
  return render(<ModelConfigSection />);
}
const asked = () => shell!.calls.filter((c) => c.cmd === "pending_restart_check").length;

describe("模型配置's restart notice", () => {
  // The notice belongs to the running runtime against the saved file, not to the section:
  // each opening asks again, so it is there after a switch away or 设置 reopened, and gone
  // once a restart elsewhere applied the change.
  it("is asked for each time the section opens, and shows what that answer says", async () => {
    let report: unknown = DIVERGED;
    const first = open(() => report);
    expect(await screen.findByTestId("model-restart-pending")).toBeTruthy();
    expect(screen.getByTestId("model-restart-pending").textContent).toContain("已保存，需重启 AI 运行时生效");
    first.unmount();

    report = EQUAL;
    render(<ModelConfigSection />);
    await waitFor(() => expect(asked()).toBe(2));
    await waitFor(() => expect(screen.getByTestId("section-modelconfig").getAttribute("aria-busy")).toBe("false"));
    expect(screen.queryByTestId("model-restart-pending")).toBeNull();
    cleanup();

    report = DIVERGED;
    render(<ModelConfigSection />);
    expect(await screen.findByTestId("model-restart-pending")).toBeTruthy();
    expect(asked()).toBe(3);
  });
});

describe("增加模型's local preset", () => {
  const base = () => screen.getByTestId("add-model-base") as HTMLInputElement;
  const pick = (id: string) => fireEvent.change(screen.getByTestId("add-model-provider"), { target: { value: id } });
  const addDialog = async () => {
    await waitFor(() =>
      expect(screen.getByTestId("add-model-provider").querySelector(`option[value=custom]`)).toBeTruthy(),
    );
  };

  it("fills the local server's address when picked, and again after another provider", async () => {
    open(() => EQUAL);
    await waitFor(() => expect(screen.getByTestId("section-modelconfig").getAttribute("aria-busy")).toBe("false"));
    fireEvent.click(screen.getByTestId("model-add"));
    await addDialog();
    expect(screen.queryByTestId("add-model-base")).toBeNull();
    pick("custom");
    expect(base().value).toBe(LOCAL_BASE);
    expect((screen.getByTestId("add-model-custom-id") as HTMLInputElement).value).toBe("local-chat");
    fireEvent.change(base(), { target: { value: "http://127.0.0.1:9/v1" } });
    pick("deepseek");
    expect(screen.queryByTestId("add-model-base")).toBeNull();
    pick("custom");
    expect(base().value).toBe(LOCAL_BASE);
  });

  it("fills it on opening when the preset comes first", async () => {
    open(() => EQUAL, [LOCAL, DEEPSEEK]);
    await waitFor(() => expect(screen.getByTestId("section-modelconfig").getAttribute("aria-busy")).toBe("false"));
    fireEvent.click(screen.getByTestId("model-add"));
    await addDialog();
    expect(base().value).toBe(LOCAL_BASE);
  });
});

describe("修改模型's heading after a save", () => {
  // The runtime still runs on the old settings, so the dialog stays open offering the restart;
  // its heading names where the provider is kept now, as the row behind it does.
  it.each([
    [
      "the local model moved to another port",
      "custom",
      LOCAL_BASE,
      "http://127.0.0.1:9090/v1",
      "本地模型 (127.0.0.1:9090)",
    ],
    [
      "a named provider moved to another host",
      "deepseek",
      DEEPSEEK.baseUrl,
      "https://proxy.example:8443/v1",
      "DeepSeek (proxy.example:8443)",
    ],
    ["only the key replaced", "custom", "http://127.0.0.1:9090/v1", "", "本地模型 (127.0.0.1:9090)"],
  ])("%s", async (_, kind, before, typed, heading) => {
    let baseUrl = before;
    const ref = `${kind}.main`;
    open(() => DIVERGED, [DEEPSEEK, LOCAL], {
      providers_list: () => [
        { reference: ref, kind, alias: "main", model: "m1", baseUrl, hasKey: true, keyHint: "abcd" },
      ],
      agents_list: () => [{ alias: "main", providerRef: ref }],
      provider_update: ({ input }) => {
        const patch = input as { baseUrl?: string };
        if (patch.baseUrl) baseUrl = patch.baseUrl;
        return null;
      },
    });
    fireEvent.click(await screen.findByTestId("model-edit"));
    if (typed) fireEvent.change(screen.getByTestId("edit-model-base"), { target: { value: typed } });
    fireEvent.change(screen.getByTestId("edit-model-key"), { target: { value: "sk-new-key-1234" } });
    fireEvent.click(screen.getByTestId("edit-model-save"));
    await screen.findByTestId("edit-model-saved");
    await waitFor(() => expect(screen.getByTestId("model-row-provider").textContent).toBe(heading));
    expect(screen.getByTestId("edit-model-provider").textContent).toBe(heading);
  });
});
