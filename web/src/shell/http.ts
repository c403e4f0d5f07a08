// The shell's HTTP facility as a standard fetch. Loaded on demand (getShellFetch).
import { fromBase64, toBase64 } from "../lib/base64";
import { invokePlugin } from "./shell";

export interface ShellFetchInit extends RequestInit {
  maxRedirections?: number;
  connectTimeout?: number;
}

interface FetchSendAnswer {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  rid: number;
}

const NO_BODY = new Set([101, 103, 204, 205, 304]);

function headerPairs(headers: Headers): [string, string][] {
  const out: [string, string][] = [];
  headers.forEach((value, name) => out.push([name, value]));
  return out;
}

// One chunk per call, base64 text; its last byte is a marker: 1 ends the body, 0 means
// more follows.
export function splitChunk(encoded: string): { done: boolean; data: Uint8Array } {
  const bytes = fromBase64(encoded);
  if (bytes.length === 0) return { done: true, data: new Uint8Array() };
  const marker = bytes[bytes.length - 1];
  return { done: marker === 1, data: marker === 1 ? new Uint8Array() : bytes.slice(0, -1) };
}

export async function fetch(input: RequestInfo | URL, init: ShellFetchInit = {}): Promise<Response> {
  const { maxRedirections, connectTimeout, signal, ...rest } = init;
  // `proxy` and `danger` are not passed on: the shell always verifies TLS.
  delete (rest as Record<string, unknown>).proxy;
  delete (rest as Record<string, unknown>).danger;
  if (signal?.aborted) throw new Error("Request cancelled");
  const request = new Request(input, rest);
  const body = request.body ? new Uint8Array(await request.arrayBuffer()) : null;
  const headers = new Headers(init.headers);
  request.headers.forEach((value, name) => {
    if (!headers.has(name)) headers.set(name, value);
  });
  const rid = await invokePlugin<number>("plugin:http|fetch", {
    clientConfig: {
      method: request.method,
      url: request.url,
      headers: headerPairs(headers),
      data: body && body.length > 0 ? toBase64(body) : null,
      maxRedirections,
      connectTimeout,
    },
  });
  const cancel = () => void invokePlugin("plugin:http|fetch_cancel", { rid }).catch(() => undefined);
  signal?.addEventListener("abort", cancel, { once: true });
  if (signal?.aborted) {
    cancel();
    throw new Error("Request cancelled");
  }
  const answer = await invokePlugin<FetchSendAnswer>("plugin:http|fetch_send", { rid });
  signal?.removeEventListener("abort", cancel);
  if (signal?.aborted) {
    void invokePlugin("plugin:http|fetch_cancel_body", { rid: answer.rid }).catch(() => undefined);
    throw new Error("Request cancelled");
  }
  const stream = NO_BODY.has(answer.status)
    ? null
    : new ReadableStream<Uint8Array>({
        async pull(controller) {
          const chunk = splitChunk(await invokePlugin<string>("plugin:http|fetch_read_body", { rid: answer.rid }));
          if (chunk.done) controller.close();
          else controller.enqueue(chunk.data);
        },
        cancel() {
          void invokePlugin("plugin:http|fetch_cancel_body", { rid: answer.rid }).catch(() => undefined);
        },
      });
  const response = new Response(stream, {
    status: answer.status,
    statusText: answer.statusText,
    headers: answer.headers,
  });
  Object.defineProperty(response, "url", { value: answer.url });
  return response;
}
