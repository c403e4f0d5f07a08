// The companion client's token follows the signed-in account in the store, set up once with
// the first screen. The signed-in session's hooks live in a script that loads after that
// screen and can mount in the middle of a sign-in: the token must not depend on when they
// mount, or the first requests after the sign-in go out without it and their 401s sign the
// user out again.
import { api, type ApiService } from "../api/client";
import { useStore } from "../store/store";

export function followAccount(store = useStore, client: ApiService = api): () => void {
  client.onUnauthorized(() => {
    console.warn("[App] 401 Unauthorized — clearing auth");
    store.getState().clearServerAuth();
  });
  // A sign-in already in the store; one under way has given the client its token itself.
  const held = store.getState().serverToken;
  if (held && held !== client.token) client.setToken(held);
  const off = store.subscribe((now, before) => {
    if (now.serverToken !== before.serverToken) client.setToken(now.serverToken);
  });
  return () => {
    off();
    client.onUnauthorized(null);
  };
}
