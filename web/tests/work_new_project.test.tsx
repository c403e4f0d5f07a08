// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { NewProjectFlow } from "../src/work/page/ProjectDialogs";

afterEach(cleanup);

describe("creating a project", () => {
  it.each([
    ["bare", { id: "p1", name: "片子", format: "landscape", absPath: "/w/p1" }],
    ["wrapped", { project: { id: "p1", name: "片子", format: "landscape", absPath: "/w/p1" } }],
  ])("hands on the project the library answers %s", async (_, answer) => {
    const onCreated = vi.fn();
    render(
      <NewProjectFlow
        api={{ createProject: async () => answer }}
        projects={[]}
        onCancel={() => {}}
        onCreated={onCreated}
      />,
    );
    fireEvent.click(screen.getByText("创建"));
    await waitFor(() => expect(onCreated).toHaveBeenCalledWith(expect.objectContaining({ id: "p1" })));
  });

  it("keeps the list whole and says so when the answer holds no project", async () => {
    const onCreated = vi.fn();
    render(
      <NewProjectFlow
        api={{ createProject: async () => null }}
        projects={[]}
        onCancel={() => {}}
        onCreated={onCreated}
      />,
    );
    fireEvent.click(screen.getByText("创建"));
    await screen.findByText(/新建项目没有返回项目/);
    expect(onCreated).not.toHaveBeenCalled();
  });
});
