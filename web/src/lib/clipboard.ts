// Copies a text: through the clipboard where the engine allows it, else through a hidden
// text box, which goes again however the copy ended; says whether it worked.
export async function copyText(text: string): Promise<boolean> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // fall through to the text-box copy
  }
  const box = document.createElement("textarea");
  box.value = text;
  box.readOnly = true;
  box.style.position = "fixed";
  box.style.left = "-9999px";
  try {
    document.body.appendChild(box);
    box.select();
    return document.execCommand("copy");
  } catch {
    return false;
  } finally {
    box.remove();
  }
}

// What the user's paste brings, from the engine's paste event: the files it carries, else its
// text, else nothing the engine could give, which for a picture on the X clipboard (the engine
// makes no file of one) means asking the window for the picture. The window answers that
// read only for the user's own paste.
export type Pasted = { files: File[] } | { text: string } | { picture: true };
export function pastedContent(data: Pick<DataTransfer, "files" | "getData"> | null): Pasted {
  const files = [...(data?.files ?? [])];
  if (files.length) return { files };
  const text = data?.getData("text/plain") ?? "";
  if (text) return { text };
  return { picture: true };
}
