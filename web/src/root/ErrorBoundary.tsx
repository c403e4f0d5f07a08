import { Component, type ErrorInfo, type ReactNode } from "react";
import { reportFrontendError } from "./report";
import { Button } from "../widgets/Button";

interface State {
  detail: string | null;
}

function describe(error: unknown): string {
  if (error instanceof Error) return `${error.name}: ${error.message}`;
  return String(error);
}

function today(): string {
  const d = new Date();
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { detail: null };

  static getDerivedStateFromError(error: unknown): State {
    return { detail: describe(error) };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    void reportFrontendError(describe(error), error instanceof Error ? error.stack : null, info.componentStack ?? null);
  }

  render() {
    if (this.state.detail === null) return this.props.children;
    return (
      <div className="crash">
        <h1>界面出错了</h1>
        <p>这不是你的操作问题，是界面自己崩了。错误已经写进日志：</p>
        <code>~/.ostrelai/logs/frontend.{today()}.log</code>
        <pre className="crash-detail">{this.state.detail}</pre>
        <p>把那份日志连同上面的文字一起交回，比「打不开」有用得多。</p>
        <Button kind="secondary" onClick={() => location.reload()}>
          重新加载
        </Button>
      </div>
    );
  }
}
