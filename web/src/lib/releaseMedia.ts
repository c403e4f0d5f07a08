// Lets the engine give back the file or stream an audio or video element holds: stopped,
// without a source, and loaded again empty.
export function releaseMedia(el: HTMLMediaElement) {
  el.pause();
  el.removeAttribute("src");
  el.load();
}
