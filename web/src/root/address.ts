export const isCanvasAddress = (query: string) => new URLSearchParams(query).get("window") === "canvas";
