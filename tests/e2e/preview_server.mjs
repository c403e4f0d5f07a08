// A loopback stand-in for the example-picture host: one picture at one path, 404 for
// anything else, and a log of every request path in order. Started as the program's
// OSTRELAI_PREVIEW_BASE, so nothing is fetched from outside.
//   const preview = await startPreviewServer({ path: "/templates/previews/x.jpg", picture: buffer });
//   preview.base, preview.requests, await preview.close()
import { createServer } from "node:http";

export async function startPreviewServer({ path, picture, type = "image/jpeg" }) {
  const requests = [];
  const server = createServer((req, res) => {
    const asked = decodeURIComponent(new URL(req.url, "http://x").pathname);
    requests.push(asked);
    if (req.method === "GET" && asked === path) {
      res.writeHead(200, { "content-type": type, "content-length": picture.length, "cache-control": "no-store" });
      res.end(picture);
      return;
    }
    res.writeHead(404, { "content-type": "text/plain" });
    res.end("not here");
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () => new Promise((ok) => server.close(() => ok())),
  };
}
