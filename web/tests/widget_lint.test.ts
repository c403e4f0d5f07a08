// The lint keeps buttons, dialogs and menus on the page's widgets: each hand-made form is
// refused outside widgets/, and the widgets themselves may draw them.
import { ESLint } from "eslint";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";

const web = resolve(__dirname, "..");
const eslint = new ESLint({ cwd: web });

async function messages(file: string, code: string) {
  const [result] = await eslint.lintText(code, { filePath: resolve(web, file) });
  return result.messages.filter((m) => m.ruleId === "no-restricted-syntax").map((m) => m.message);
}

const cases: [string, string, RegExp][] = [
  ["a raw button", `export const X = () => <button onClick={() => 1}>ok</button>;`, /raw <button>/],
  ["a dialog role", `export const X = () => <div role="dialog">x</div>;`, /hand-made dialog or menu/],
  ["an alert dialog role", `export const X = () => <div role="alertdialog">x</div>;`, /hand-made dialog or menu/],
  ["a menu role", `export const X = () => <div role="menu">x</div>;`, /hand-made dialog or menu/],
  ["a modal backdrop", `export const X = () => <div className="modal-backdrop">x</div>;`, /hand-made modal/],
  ["a modal box", `export const X = () => <div className="modal modal-sm">x</div>;`, /hand-made modal/],
  [
    "a modal box in a template",
    "export const X = (s: string) => <div className={`modal ${s}`}>x</div>;",
    /hand-made modal/,
  ],
  ["a clickable div", `export const X = () => <div onClick={() => 1}>x</div>;`, /clickable box/],
  ["a clickable span", `export const X = () => <span onClick={() => 1}>x</span>;`, /clickable box/],
  ["a clickable picture", `export const X = () => <img src="a.png" alt="" onClick={() => 1} />;`, /clickable box/],
  ["a click caught on the way down", `export const X = () => <li onClickCapture={() => 1}>x</li>;`, /clickable box/],
  [
    "a clickable row written over lines",
    `export const X = (f: () => void) => (
  <div
    className="row"
    data-testid="row"
    onContextMenu={f}
    onClick={f}
  >
    x
  </div>
);`,
    /clickable box/,
  ],
];

describe("the widget rules", () => {
  it.each(cases)("refuses %s outside widgets/", async (_name, code, want) => {
    const found = await messages("src/chat/Fixture.tsx", code);
    expect(found).toHaveLength(1);
    expect(found[0]).toMatch(want);
  });

  it.each(cases)("lets widgets/ draw %s", async (_name, code) => {
    expect(await messages("src/widgets/Fixture.tsx", code)).toEqual([]);
  });

  it("passes what uses the widgets and names that only look alike", async () => {
    const code = `import { Button } from "../widgets/Button";
import { Dialog } from "../widgets/Dialog";
export const X = () => (
  <Dialog backdropClassName="modal-backdrop" className="modal">
    <div className="modal-head modal-title" role="menuitem" onContextMenu={() => 1} onDoubleClick={() => 1}>
      <Button onClick={() => 1}>ok</Button>
      <input type="checkbox" onClick={() => 1} />
      <a href="#x" onClick={() => 1}>x</a>
    </div>
  </Dialog>
);`;
    expect(await messages("src/chat/Fixture.tsx", code)).toEqual([]);
  });
});
