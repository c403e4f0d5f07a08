import { beforeEach, describe, expect, it } from "vitest";
import { noteHandedOffServerId, normalizeContentUrls, resetDmRelayForTests, shouldSkipDm } from "../src/relay/dmRelay";
import { useStore } from "../src/store/store";

const OWNER = "200001";
const C = "30000000199200001";
const handOff = (id: string, content: string) => shouldSkipDm(C, content, OWNER, { messageId: id, handedOff: true });
const echo = (id: string, content: string, sender = OWNER) => shouldSkipDm(C, content, sender, { messageId: id });

describe("relay dedupe by id", () => {
  beforeEach(() => {
    resetDmRelayForTests();
    useStore.setState({ serverUser: { id: OWNER } });
  });

  it("an own DM is relayed once whether its echo comes before or after the service's answer", () => {
    // echo after the answer, with a server-made id
    expect(handOff("local-1", "你好")).toBe(false);
    noteHandedOffServerId("local-1", "srv-1");
    expect(echo("srv-1", "你好")).toBe(true);
    // echo before the answer: matched by channel, sender and content
    expect(handOff("local-2", "再见")).toBe(false);
    expect(echo("srv-2", "再见")).toBe(true);
    noteHandedOffServerId("local-2", "srv-2");
    expect(echo("srv-2", "再见")).toBe(true); // a repeated broadcast
  });

  it("the same words twice are two messages; each echo absorbs one", () => {
    expect(handOff("l1", "继续")).toBe(false);
    expect(handOff("l2", "继续")).toBe(false);
    expect(echo("s1", "继续")).toBe(true);
    expect(echo("s2", "继续")).toBe(true);
    expect(echo("s3", "继续")).toBe(false); // the user typed it again elsewhere: a new message
  });

  it("an echo that arrives first is relayed, and the late hand-off of the same send is not", () => {
    expect(echo("s9", "从别处发的")).toBe(false);
    expect(handOff("l9", "从别处发的")).toBe(true);
  });

  it("other senders are taken once per id, never by content", () => {
    expect(echo("m1", "在吗", "200002")).toBe(false);
    expect(echo("m1", "在吗", "200002")).toBe(true);
    expect(echo("m2", "在吗", "200002")).toBe(false);
  });

  it("upload addresses count the same relative or absolute", () => {
    const base = "https://pindle.example";
    expect(normalizeContentUrls("[文件: a.pdf](/uploads/files/a.pdf)", base)).toBe(
      normalizeContentUrls(`[文件: a.pdf](${base}/uploads/files/a.pdf)`, base),
    );
  });
});
