// The clipboard's picture, read from the window for the user's paste.
import { readImage } from "../shell/bindings";

// The picture on the clipboard as a PNG file, or null when it holds none (or the window
// did not answer: no paste of the user's behind the read).
export async function clipboardImage(): Promise<File | null> {
  try {
    const img = await readImage();
    const { width, height } = await img.size();
    const rgba = await img.rgba();
    void img.close();
    const canvas = document.createElement("canvas");
    canvas.width = width;
    canvas.height = height;
    canvas.getContext("2d")!.putImageData(new ImageData(new Uint8ClampedArray(rgba), width, height), 0, 0);
    const blob = await new Promise<Blob | null>((r) => canvas.toBlob(r, "image/png"));
    return blob ? new File([blob], `粘贴图片-${Date.now()}.png`, { type: "image/png" }) : null;
  } catch {
    return null;
  }
}
