import { invoke } from "../shell/shell";

// Writes a page error to the console and to the program's front-end log.
export async function reportFrontendError(message: string, stack?: string | null, componentStack?: string | null) {
  console.error("[frontend]", message, stack ?? "", componentStack ?? "");
  try {
    await invoke("log_frontend_error", { message, stack: stack ?? null, componentStack: componentStack ?? null });
  } catch {
    console.error("[frontend] 写日志失败");
  }
}
