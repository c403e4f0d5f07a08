// The page's three routes for HTTP: the webview's own fetch, the shell's HTTP facility
// and the native fetch-proxy command.
import { detectPlatform, invoke } from "./shell";

type ShellFetch = (input: RequestInfo | URL, init?: RequestInit) => Promise<Response>;
let shellFetch: Promise<ShellFetch> | undefined;

export function getShellFetch(): Promise<ShellFetch> {
  shellFetch ??= import("./http").then((m) => m.fetch as ShellFetch);
  return shellFetch;
}

function urlOf(input: RequestInfo | URL): string {
  if (typeof input === "string") return input;
  if (input instanceof URL) return input.toString();
  return input.url;
}

export function headerList(headers: HeadersInit | undefined): [string, string][] {
  if (!headers) return [];
  if (headers instanceof Headers) {
    const out: [string, string][] = [];
    headers.forEach((value, name) => out.push([name, value]));
    return out;
  }
  if (Array.isArray(headers)) return headers.map(([n, v]) => [n, v] as [string, string]);
  return Object.entries(headers);
}

export async function bodyBytes(body: BodyInit | null | undefined): Promise<number[] | null> {
  if (body === undefined || body === null) return null;
  if (typeof body === "string") return Array.from(new TextEncoder().encode(body));
  if (body instanceof ArrayBuffer) return Array.from(new Uint8Array(body));
  if (ArrayBuffer.isView(body)) return Array.from(new Uint8Array(body.buffer, body.byteOffset, body.byteLength));
  if (typeof Blob !== "undefined" && body instanceof Blob) return Array.from(new Uint8Array(await body.arrayBuffer()));
  return null;
}

export async function fetchViaSharedClient(input: RequestInfo | URL, init: RequestInit = {}): Promise<Response> {
  const answer = await invoke("pindle_fetch", {
    req: {
      method: init.method ?? (typeof input === "object" && "method" in input ? input.method : "GET"),
      url: urlOf(input),
      headers: headerList(init.headers),
      body: await bodyBytes(init.body),
    },
  });
  const headers = new Headers();
  for (const [n, v] of answer.headers) headers.append(n, v);
  const noBody = [101, 103, 204, 205, 304].includes(answer.status);
  return new Response(noBody ? null : Uint8Array.from(answer.body), {
    status: answer.status,
    statusText: answer.status_text,
    headers,
  });
}

export async function platformFetch(input: RequestInfo | URL, init: RequestInit = {}): Promise<Response> {
  if ((await detectPlatform()) === "windows") {
    if (typeof FormData !== "undefined" && init.body instanceof FormData) return (await getShellFetch())(input, init);
    return fetchViaSharedClient(input, init);
  }
  return globalThis.fetch(input, init);
}

export async function nativeFetch(input: RequestInfo | URL, init: RequestInit = {}): Promise<Response> {
  return (await getShellFetch())(input, init);
}
