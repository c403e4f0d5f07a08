// The relay scenario's pieces shared by the relay browser test and the chat benchmark:
// the fixture's channel ids, the scripted agent behind the stand-in bridge, and sign-in
// until this device's bots and the live socket are there.
import { within } from "./harness.mjs";

export const OWNER_DM = "30000000199200001";
export const STRANGER_FULL_DM = "30000000199295002";
export const STRANGER_SUPERVISED_DM = "30000000299295002";
export const FAR_DM = "30000000399200001";
export const GROUP = "200001951";

// The scripted agent: what it answers depends on words in the prompt.
export const AGENT = `{
  risk_profile_get: ({ alias }) => ({ profile: { level: alias === "helper" ? "supervised" : "full" } }),
  task_limits_get: () => ({ toolIterations: 200, timeoutMinutes: 30 }),
  classify_model_error: () => ({ kind: "billing", hint: "模型账户余额不足，请充值或换一个模型", status: 402 }),
  ensure_runtime_running: () => ({ pid: 1, port: 42617, started: false }),
  log_dm_link: () => null,
  asr_transcribe_url: () => ({ text: "" }),
  read_pindle_config: ({ key }, s) => {
    if (!s.seeded && s.seedIdentity !== false) {
      s.seeded = true;
      s.files["bot-identity"] = { ostrel: { bot_id: "300000001", token: "bt-ostrel" }, helper: { bot_id: "300000002", token: "bt-helper" } };
    }
    return key in s.files ? s.files[key] : null;
  },
  bq_connect: ({ agent }) => ({ serverSessionId: "sess-" + agent, state: "connected" }),
  // The workbench's gateway link resumes with the history and pings; the socket's pong comes back as a heartbeat.
  bq_history: ({ agent, sessionId }) => ({ sessionId: sessionId ?? "sess-" + agent, messages: [], persistence: false }),
  bq_ping: ({ agent }) => { setTimeout(() => window.__stub.emit("bq:heartbeat", { agent, ping: 1, pong: 1 }), 10); return null; },
  bq_abort: () => ({ status: "aborted" }),
  approval_ingest: ({ frame }) => ({ visible: { requestId: frame.request_id, tool: frame.tool, argsSummary: frame.arguments_summary, timeoutSecs: frame.timeout_secs, receivedAt: new Date().toISOString() }, queueLen: 1, pending: 1 }),
  approval_view: () => ({ visible: null, queueLen: 0, pending: 0 }),
  approval_reconnect: () => null,
  approval_answer: ({ agent }) => { setTimeout(() => window.__stub.emit("bq:frame", { agent, type: "done", full_response: "已在批准后执行" }), 20); return null; },
  bq_send: ({ agent, content }) => {
    const emit = (frames) => frames.forEach((f, i) => setTimeout(() => window.__stub.emit("bq:frame", { agent, ...f }), 20 * (i + 1)));
    const done = (t) => ({ type: "done", full_response: t });
    if (content.includes("SLOW")) emit([{ type: "chunk", content: "…" }]);
    else if (content.includes("NOREPLY")) emit([done("NO_REPLY")]);
    else if (content.includes("FAILRUN")) emit([done("The agent run failed before producing a reply")]);
    else if (content.includes("ERRCODE")) emit([{ type: "error", http_code: "429", message: "rate limited" }]);
    else if (content.includes("ABORTME")) emit([{ type: "chunk", content: "…" }, { type: "aborted" }]);
    else if (content.includes("CONTINUE")) {
      emit([done('第一部分\\n{"msg_continue":"true"}')]);
      // The second part waits until the check lets it go, so "between the parts" is a state
      // the check can look at, not a moment a loaded machine can miss.
      window.__stub.continueRest = () => window.__stub.emit("bq:frame", { agent, ...done("第二部分") });
    }
    else if (content.includes("LOGISTICS")) emit([done('{"op":"query","tracking_no":"SF1234"}')]);
    else if (content.includes("物流查询结果")) emit([done("您的快递 SF1234 已签收")]);
    else if (content.includes("TOOL")) emit([
      { type: "tool_call", id: "t1", name: "::shell", args: { cmd: "ls" } },
      { type: "tool_result", id: "t1", name: "::shell", output: "a b" },
      { type: "approval_request", request_id: "r1", tool: "::shell", arguments_summary: "rm -rf build", timeout_secs: 60, session_id: "sess-" + agent },
    ]);
    else emit([{ type: "chunk", content: "…" }, done("收到：" + content.split("\\n").filter(Boolean).pop())]);
    return { status: "sent" };
  },
}`;

// The agent with some commands replaced or added (source text of object members).
export const withCommands = (members, table = AGENT) => table.replace(/\}\s*$/, `${members}\n}`);

export async function signIn(page, account = "200001", password = "alice-pass") {
  await page.getByTestId("signin-account").waitFor();
  await page.getByTestId("signin-account").fill(account);
  await page.getByTestId("signin-password").fill(password);
  await page.getByTestId("signin-submit").click();
}

// Signed in, this device's bots known and the live socket registered.
export async function relayReady(page, standin) {
  await signIn(page);
  await within(20000, "local bots and the socket", async () => {
    const ids = await page.evaluate(() => window.__stub.state.files.bot_ids?.bot_ids ?? []);
    const peers = (await standin.control("GET", "/__control/peers")).peers;
    return ids.includes("300000001") && peers.some((p) => p.user_id === "200001");
  });
}
