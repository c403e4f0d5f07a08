// The agent's identity files as the settings edit them: drafts, dirty marks and the
// plain text of each refusal of the native side.
import { invoke } from "../../shell/shell";
import type { IdentityFile, IdentityAnswer } from "../../shell/command-results";
export type { IdentityFile, IdentityAnswer };

export function identityErrorView(kind: string | undefined, message: string | undefined): string {
  const m = message ?? "";
  switch (kind) {
    case "secret-in-identity":
      return `${m}（没有写入任何内容，也没有把它替换成星号 —— 请删掉这段密钥再保存。）`;
    case "not-editable":
      return `${m}SOUL.md / IDENTITY.md 之外的文件是只读的。`;
    case "too-large":
      return `${m}身份文件上限 64 KiB，超过就拆开或精简。`;
    case "binary-content":
    case "invalid-utf8":
      return m;
    case "identity-format-mismatch":
      return `${m}这种格式的身份文件不能在这里编辑。`;
    default:
      return m || "保存失败，请重试。";
  }
}

function failureText(e: unknown): string {
  if (e && typeof e === "object" && ("kind" in e || "message" in e)) {
    const o = e as { kind?: unknown; message?: unknown };
    return identityErrorView(
      typeof o.kind === "string" ? o.kind : undefined,
      typeof o.message === "string" ? o.message : undefined,
    );
  }
  if (typeof e === "string" && e) return e;
  return "保存失败，请重试。";
}

export function createIdentityStore({
  read,
  write,
}: {
  read: (alias: string) => Promise<IdentityAnswer>;
  write: (alias: string, file: string, content: string) => Promise<IdentityFile>;
}) {
  let answer: IdentityAnswer | null = null;
  const drafts = new Map<string, string>();
  const dirty = new Set<string>();
  let pendingRestart = false;
  const listeners = new Set<() => void>();
  let version = 0;
  const changed = () => {
    version++;
    listeners.forEach((l) => l());
  };
  return {
    get answer() {
      return answer;
    },
    get pendingRestart() {
      return pendingRestart;
    },
    get version() {
      return version;
    },
    subscribe(l: () => void) {
      listeners.add(l);
      return () => void listeners.delete(l);
    },
    draft: (file: string) => drafts.get(file) ?? answer?.files.find((f) => f.name === file)?.content ?? "",
    isDirty: (file: string) => dirty.has(file),
    async load(alias: string) {
      const a = await read(alias);
      answer = { name: a?.name, files: Array.isArray(a?.files) ? a.files : [] };
      drafts.clear();
      dirty.clear();
      for (const f of answer.files) if (f.editable) drafts.set(f.name, f.content);
      changed();
      return answer;
    },
    edit(file: string, text: string) {
      drafts.set(file, text);
      const original = answer?.files.find((f) => f.name === file)?.content;
      if (text === original) dirty.delete(file);
      else dirty.add(file);
      changed();
    },
    async save(alias: string, file: string): Promise<{ ok: boolean; message: string }> {
      try {
        const written = await write(alias, file, drafts.get(file) ?? "");
        if (answer)
          answer = { ...answer, files: answer.files.map((f) => (f.name === file ? { ...f, ...written } : f)) };
        dirty.delete(file);
        drafts.set(file, written?.content ?? drafts.get(file) ?? "");
        pendingRestart = true;
        changed();
        return { ok: true, message: "已保存，需重启 AI 运行时生效" };
      } catch (e) {
        changed();
        return { ok: false, message: failureText(e) };
      }
    },
  };
}

export const createShellIdentityStore = () =>
  createIdentityStore({
    read: (alias) => invoke("identity_read", { alias }),
    write: (alias, file, content) => invoke("identity_write", { alias, file, content }),
  });

export type IdentityStore = ReturnType<typeof createIdentityStore>;
