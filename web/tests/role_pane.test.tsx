// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { WorkApi } from "../src/work/client";
import { RolePane } from "../src/work/refs/RolePane";

afterEach(cleanup);

const alice = { id: "c1", name: "爱丽丝", status: "complete", portrait: { absPath: "/r/a.png", bytes: 10 } };
const bob = { id: "c2", name: "鲍勃", status: "complete" };

describe("the role pane's list", () => {
  it("a failed read shows until closed; a later read lists again; a portrait is asked for once", async () => {
    let answer: () => Promise<unknown> = () => Promise.reject(new Error("读不到角色库"));
    const thumb = vi.fn(async () => "blob:a");
    const api = { listCharacters: () => answer(), thumb } as unknown as WorkApi;
    render(<RolePane api={api} />);
    expect(await screen.findByText("读不到角色库")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "关闭" }));
    expect(screen.queryByText("读不到角色库")).toBeNull();
    answer = async () => ({ characters: [alice, bob] });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "刷新" })));
    expect(await screen.findByText("2 个角色")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "刷新" })));
    await waitFor(() => expect(thumb).toHaveBeenCalledTimes(1));
    expect(thumb).toHaveBeenCalledWith("/r/a.png", 10);
  });
});
