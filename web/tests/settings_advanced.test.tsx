// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { installFakeShell } from "../src/shell/fake-shell";
import { AdvancedSection } from "../src/settings/appearance/AppearanceSections";

let shell: ReturnType<typeof installFakeShell> | null = null;
afterEach(() => {
  cleanup();
  shell?.remove();
  shell = null;
});

describe("advanced section", () => {
  it("a read that lands after the user typed keeps what they typed and fills the rest", async () => {
    let limits: (v: unknown) => void = () => undefined;
    let distill: (v: unknown) => void = () => undefined;
    shell = installFakeShell({
      task_limits_get: () => new Promise((r) => (limits = r)),
      distill_config_get: () => new Promise((r) => (distill = r)),
    });
    render(<AdvancedSection />);
    const field = (id: string) => screen.getByTestId(id) as HTMLInputElement;
    fireEvent.change(field("limits-iterations"), { target: { value: "0" } });
    await act(async () => {
      limits({ toolIterations: 120, timeoutMinutes: 45 });
      distill({ everyN: 70 });
    });
    expect([field("limits-iterations").value, field("limits-minutes").value, field("distill-threshold").value]).toEqual(
      ["0", "45", "70"],
    );
  });
});
