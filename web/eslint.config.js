// The page's lint: TypeScript's recommended rules, the rules of React hooks, and the
// layers of the page's folders (a lower folder never imports a higher one, and no two
// files import each other round a cycle).
import js from "@eslint/js";
import tseslint from "typescript-eslint";
import reactHooks from "eslint-plugin-react-hooks";
import importX from "eslint-plugin-import-x";
import prettier from "eslint-config-prettier";
import globals from "globals";

// The folders of src/, lowest first: each may import only the folders before it. The
// generic widgets may import only lib/.
const layers = [
  "lib",
  "shell",
  "store",
  "timing",
  "device",
  "api",
  "runtime",
  "widgets",
  "email",
  "providers",
  "bots",
  "relay",
  "chat",
  "sync",
  "auth",
  "workbench",
  "members",
  "work",
  "settings",
  "root",
  "testing",
];
const widgetsMay = new Set(["lib", "widgets"]);

const zones = layers.flatMap((folder, i) => {
  const above = layers.slice(i + 1);
  const forbidden = folder === "widgets" ? layers.filter((f) => !widgetsMay.has(f)) : above;
  return forbidden.map((from) => ({
    target: `./src/${folder}`,
    from: `./src/${from}`,
    message: folder === "widgets" ? "widgets/ is generic: it imports only lib/" : `${folder}/ sits below ${from}/`,
  }));
});

// What only widgets/ may draw by hand.
const widgetRules = [
  { selector: "JSXOpeningElement[name.name='button']", message: "a raw <button>: use Button from widgets/" },
  {
    // A click on a box no key can reach or press; a form's own controls and links keep theirs.
    selector:
      "JSXOpeningElement[name.name=/^(?!(button|a|input|select|textarea|summary)$)[a-z]/] > JSXAttribute[name.name=/^onClick(Capture)?$/]",
    message: "a clickable box: use Button from widgets/ (a click beside a dialog is Dialog's)",
  },
  {
    selector: "JSXAttribute[name.name='role'][value.value=/^(dialog|alertdialog|menu)$/]",
    message: "a hand-made dialog or menu: use Dialog, Modal or Menu from widgets/",
  },
  {
    selector:
      "JSXOpeningElement[name.name=/^[a-z]/] > JSXAttribute[name.name='className'] Literal[value=/(^|\\s)(modal|modal-backdrop)(\\s|$)/]",
    message: "a hand-made modal box or backdrop: use Dialog or Modal from widgets/",
  },
  {
    selector:
      "JSXOpeningElement[name.name=/^[a-z]/] > JSXAttribute[name.name='className'] TemplateElement[value.raw=/(^|\\s)(modal|modal-backdrop)(\\s|$)/]",
    message: "a hand-made modal box or backdrop: use Dialog or Modal from widgets/",
  },
];

export default tseslint.config(
  { ignores: ["dist/**", "node_modules/**"] },
  js.configs.recommended,
  tseslint.configs.recommended,
  { languageOptions: { globals: { ...globals.browser, ...globals.node } } },
  {
    files: ["**/*.{ts,tsx}"],
    plugins: { "react-hooks": reactHooks, "import-x": importX },
    settings: {
      "import-x/extensions": [".ts", ".tsx"],
      "import-x/resolver": { node: { extensions: [".ts", ".tsx", ".js"] } },
    },
    rules: {
      // tsc checks names. The tests and the page's test seams may stand in loosely.
      "no-undef": "off",
      "@typescript-eslint/no-explicit-any": "off",
      "@typescript-eslint/no-unused-vars": [
        "error",
        {
          argsIgnorePattern: "^_",
          varsIgnorePattern: "^_",
          destructuredArrayIgnorePattern: "^_",
          ignoreRestSiblings: true,
        },
      ],
      // A handler read in a callback before the assignment that follows stays `let`.
      "prefer-const": ["error", { ignoreReadBeforeAssign: true }],
      // The page strips control characters on purpose.
      "no-control-regex": "off",
      // A default overwritten on both paths, and a failure rewrapped into the page's text,
      // are the page's idiom.
      "no-useless-assignment": "off",
      "preserve-caught-error": "off",
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      "import-x/no-restricted-paths": ["error", { zones }],
      "import-x/no-cycle": ["error", { ignoreExternal: true }],
    },
  },
  {
    // A component that long shows more than one thing: split it by what it shows.
    files: ["src/**/*.{ts,tsx}"],
    rules: { "max-lines-per-function": ["error", { max: 250, skipBlankLines: true, skipComments: true }] },
  },
  {
    // The page's own widgets draw its buttons, dialogs and menus (focus, Escape, keyboard and
    // the layering of popups live there once); the rest of the page uses them.
    files: ["src/**/*.tsx"],
    ignores: ["src/widgets/**"],
    rules: { "no-restricted-syntax": ["error", ...widgetRules] },
  },
  {
    // Every folder of src/ must have its place in the layers.
    files: ["src/**/*.{ts,tsx}"],
    ignores: [...layers.map((f) => `src/${f}/**`), "src/*.{ts,tsx}"],
    rules: {
      "no-restricted-syntax": [
        "error",
        { selector: "Program", message: "a folder of src/ missing from the layers in eslint.config.js" },
      ],
    },
  },
  {
    // The page types what it reads: a record of its own, or `unknown` narrowed where read.
    files: ["src/**/*.{ts,tsx}"],
    ignores: ["src/testing/**", "src/shell/fake-shell.ts"],
    rules: { "@typescript-eslint/no-explicit-any": "error" },
  },
  {
    // The window checks and page benchmarks (tests/e2e/, bench/, linted from the top of the
    // tree with this file): a failed clean-up step is let go on purpose.
    files: ["**/*.mjs"],
    rules: { "no-empty": ["error", { allowEmptyCatch: true }], "no-useless-assignment": "off" },
  },
  prettier,
);
