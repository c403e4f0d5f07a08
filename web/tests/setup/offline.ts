// No unit test reaches a host off this machine: a request elsewhere fails as it would offline.
const realFetch = globalThis.fetch;
const loopback = new Set(["127.0.0.1", "localhost", "[::1]"]);

globalThis.fetch = (input: RequestInfo | URL, init?: RequestInit) => {
  const url = new URL(typeof input === "string" || input instanceof URL ? input : input.url, "http://127.0.0.1/");
  if (!loopback.has(url.hostname))
    return Promise.reject(new TypeError(`fetch failed: ${url.hostname} is off this machine`));
  return realFetch(input, init);
};

// Nor a socket (the page's sync connection in a rendered screen): one to another host is
// sent to a closed loopback port instead, and fails as it would offline.
const RealSocket = globalThis.WebSocket;
if (RealSocket) {
  globalThis.WebSocket = class extends RealSocket {
    constructor(url: string | URL, protocols?: string | string[]) {
      super(loopback.has(new URL(String(url)).hostname) ? url : "ws://127.0.0.1:9/", protocols);
    }
  };
}
