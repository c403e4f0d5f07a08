// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { cleanup, render, screen } from "@testing-library/react";
import { installFakeShell } from "../src/shell/fake-shell";
import { VideoModelsBlock } from "../src/settings/modelconfig/VideoModelsBlock";

let shell: ReturnType<typeof installFakeShell> | null = null;
afterEach(() => {
  cleanup();
  shell?.remove();
  shell = null;
});

const CATALOGUE = [{ id: "minimax", name: "MiniMax" }] as any;

describe("the video models", () => {
  it("a configuration that cannot be read says so and offers no add, which would replace the stored list", async () => {
    shell = installFakeShell({
      get_video_config: () => {
        throw { message: "config locked" };
      },
      set_video_config: () => null,
    });
    render(<VideoModelsBlock catalogue={CATALOGUE} />);
    expect(await screen.findByText("视频模型读取失败：config locked")).toBeTruthy();
    expect(screen.queryByText("尚未配置视频模型，机器人将无法生成视频")).toBeNull();
    expect((screen.getByTestId("video-add") as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByTestId("video-block").getAttribute("aria-busy")).toBe("false");
  });

  it("a configuration read shows its models in order, the first as the default", async () => {
    shell = installFakeShell({
      get_video_config: () => ({
        models: [
          { provider: "minimax", model: "hailuo-02", name: "MiniMax 海螺视频 02", apiKeyMasked: "••••1234" },
          { provider: "minimax", model: "hailuo-01", name: "" },
        ],
      }),
    });
    render(<VideoModelsBlock catalogue={CATALOGUE} />);
    const rows = await screen.findAllByTestId("video-row");
    expect(rows).toHaveLength(2);
    expect(rows[0].textContent).toContain("MiniMax 海螺视频 02");
    expect(rows[0].textContent).toContain("默认");
    expect(rows[0].textContent).toContain("••••1234");
    expect(rows[1].textContent).toContain("hailuo-01");
    expect(rows[1].textContent).toContain("备用 1");
    expect(rows[1].textContent).toContain("未配置");
    expect((screen.getByTestId("video-add") as HTMLButtonElement).disabled).toBe(false);
  });
});
