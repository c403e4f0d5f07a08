// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { installFakeShell } from "../src/shell/fake-shell";
import { VoiceSection } from "../src/settings/voice/VoiceSection";
import { ToastContainer } from "../src/widgets/toast";

let shell: ReturnType<typeof installFakeShell> | null = null;
afterEach(() => {
  cleanup();
  shell?.remove();
  shell = null;
  vi.restoreAllMocks();
});

const MODEL = { id: "sense", name: "SenseVoice", engine: "sense-voice", isDefault: true, downloadable: true };

function voice(handlers: Record<string, (args: any) => unknown>) {
  shell = installFakeShell({
    voice_settings_get: () => ({ localModel: "sense" }),
    list_voice_models: () => [{ ...MODEL, state: "missing" }],
    voice_doctor: () => ({ ok: false, summary: "缺运行库" }),
    voice_runtime_status: () => ({ state: "missing" }),
    tts_model_status: () => ({ state: "missing" }),
    tts_model_info: () => ({}),
    "plugin:event|listen": () => 1,
    "plugin:event|unlisten": () => null,
    ...handlers,
  });
  render(
    <>
      <VoiceSection />
      <ToastContainer />
    </>,
  );
  return shell;
}

function fire(s: ReturnType<typeof installFakeShell>, event: string, payload: unknown) {
  const ids = s.calls
    .filter((c) => c.cmd === "plugin:event|listen" && c.args.event === event)
    .map((c) => c.args.handler);
  expect(ids.length).toBeGreaterThan(0);
  act(() => ids.forEach((id) => s.fire(id, event, payload)));
}

const deletes = (cmd: string) => shell!.calls.filter((c) => c.cmd === cmd).length;

describe("the speech runtime", () => {
  it("a cancel the backend cannot honour waits for the round, then deletes what it left", async () => {
    let state: any = { state: "downloading", progress: { percent: 40 } };
    let refuse = true;
    const s = voice({
      voice_runtime_status: () => state,
      delete_voice_runtime: () => {
        if (refuse) throw { message: "busy" };
        state = { state: "missing" };
        return null;
      },
    });
    fireEvent.click(await screen.findByTestId("runtime-cancel"));
    expect(await screen.findByText("已取消：这一轮下载会在后台结束，结束后自动删除已下载文件")).toBeTruthy();
    expect(screen.getByTestId("runtime-cancel").textContent).toBe("取消中…");
    expect(screen.getByText("取消中（等这一轮结束）", { exact: false })).toBeTruthy();

    refuse = false;
    fire(s, "voice-runtime-finished", { ok: true });
    expect(await screen.findByText("已取消下载：运行库文件已清理")).toBeTruthy();
    expect(deletes("delete_voice_runtime")).toBe(2);
    expect(await screen.findByTestId("runtime-download")).toBeTruthy();
  });

  it("a finished round without a cancel reports the install and reads the environment again", async () => {
    let state: any = { state: "downloading", progress: { percent: 90 } };
    const s = voice({ voice_runtime_status: () => state });
    await screen.findByTestId("runtime-cancel");
    const doctors = () => s.calls.filter((c) => c.cmd === "voice_doctor").length;
    const before = doctors();
    state = { state: "installed", version: "1.12" };
    fire(s, "voice-runtime-finished", { ok: true });
    expect(await screen.findByText("本机识别运行库已安装完成")).toBeTruthy();
    expect(await screen.findByTestId("runtime-delete")).toBeTruthy();
    await waitFor(() => expect(doctors()).toBe(before + 1));
    expect(deletes("delete_voice_runtime")).toBe(0);
  });

  it("a failed start shows its text and keeps the download button off until the state is read again", async () => {
    const s = voice({
      download_voice_runtime: () => {
        throw { message: "no space left" };
      },
    });
    await waitFor(() => expect((screen.getByTestId("runtime-download") as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(screen.getByTestId("runtime-download"));
    expect(await screen.findByText("no space left", { selector: ".field-error" })).toBeTruthy();
    expect((screen.getByTestId("runtime-download") as HTMLButtonElement).disabled).toBe(true);
    fire(s, "voice-runtime-finished", { ok: false, error: "x" });
    await waitFor(() => expect(screen.queryByText("no space left", { selector: ".field-error" })).toBeNull());
    expect((screen.getByTestId("runtime-download") as HTMLButtonElement).disabled).toBe(false);
  });
});

describe("the synthesis model", () => {
  it("a failed round shows its cause; a new download clears it", async () => {
    let state: any = { state: "partial", downloadable: true, progress: { downloaded: 1024 } };
    const s = voice({
      tts_model_status: () => state,
      download_tts_model: () => {
        state = { state: "downloading", progress: { percent: 5 } };
        return null;
      },
    });
    await waitFor(() => expect((screen.getByTestId("tts-download") as HTMLButtonElement).disabled).toBe(false));
    fire(s, "tts-model-finished", { ok: false, error: "sha256 mismatch" });
    await waitFor(() => expect(screen.getByTestId("tts-failure").textContent).toContain("sha256 mismatch"));
    fireEvent.click(screen.getByTestId("tts-download"));
    expect(await screen.findByText("已开始下载语音合成模型")).toBeTruthy();
    expect(screen.queryByTestId("tts-failure")).toBeNull();
    expect(screen.getByTestId("tts-cancel")).toBeTruthy();
  });

  it("delete asks first; the runtime's confirmation closes when the model's opens", async () => {
    voice({
      voice_runtime_status: () => ({ state: "installed" }),
      tts_model_status: () => ({ state: "installed" }),
      tts_model_info: () => ({ version: "2.0", installedBytes: 2048, runtimeBin: "/bin/tts" }),
      delete_tts_model: () => null,
    });
    fireEvent.click(await screen.findByTestId("runtime-delete"));
    expect(screen.getByText("删了没法本机识别")).toBeTruthy();
    fireEvent.click(await screen.findByText("删除", { selector: "[title^='删除语音合成模型']" }));
    expect(screen.queryByText("删了没法本机识别")).toBeNull();
    expect(screen.getByText("删了没法本机合成")).toBeTruthy();
    expect(screen.getByText("v2.0")).toBeTruthy();
    fireEvent.click(screen.getByText("确认删除"));
    expect(await screen.findByText("语音合成模型已删除，本机合成不可用")).toBeTruthy();
    expect(deletes("delete_tts_model")).toBe(1);
  });
});

describe("the recognition models", () => {
  it("with the runtime and the model in use installed, the resident process shows in the advanced part", async () => {
    voice({
      voice_runtime_status: () => ({ state: "installed" }),
      list_voice_models: () => [
        { ...MODEL, state: "installed" },
        { id: "other", name: "Other", state: "missing", downloadable: false },
      ],
      voice_worker_status: ({ modelId }) => ({ pid: 4242, port: 7000, modelId }),
    });
    expect(await screen.findByText("已安装 1 个")).toBeTruthy();
    fireEvent.click(screen.getByText("高级"));
    expect(await screen.findByText("运行中 · PID 4242 · 端口 7000")).toBeTruthy();
    expect(screen.getByText("SenseVoice · 引擎 sense-voice")).toBeTruthy();
    expect(screen.getByText("环境未就绪：缺运行库")).toBeTruthy();
    expect(shell!.calls.find((c) => c.cmd === "voice_worker_status")?.args).toEqual({ modelId: "sense" });
  });
});
